#include "runtime/thread_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <stdexcept>

namespace nimbrel::runtime {

ThreadPool::ThreadPool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void ThreadPool::run_tasks() {
    for (;;) {
        const int i = next_.fetch_add(1);
        if (i >= count_) break;
        try {
            (*fn_.load())(i);
        } catch (...) {
            std::lock_guard lock(error_mu_);
            if (!error_) error_ = std::current_exception();
        }
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::worker_loop() {
    unsigned seen = 0;
    for (;;) {
        // Spin a little: the next parallel section usually follows within microseconds.
        int spins = 0;
        while (generation_.load(std::memory_order_acquire) == seen && spins < 20000) {
            _mm_pause();
            ++spins;
        }
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [&] { return generation_.load() != seen; });
            // Joining under the lock: a section is only set up while no worker is inside one,
            // so a worker late for the last section can never take a task of the next.
            seen = generation_.load(std::memory_order_acquire);
            if (stop_) return;
            busy_.fetch_add(1, std::memory_order_acq_rel);
        }
        run_tasks();
        busy_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::parallel_ranges(int64_t total, int64_t own, int64_t steal, int64_t step,
                                 const std::function<void(int64_t, int64_t)>& fn) {
    if (total <= 0) return;
    if (total >= (int64_t{1} << 32) || step <= 0) throw std::invalid_argument("parallel_ranges: bad row count or step");
    const int n = static_cast<int>(size());
    // Front and back of each share in one word, so taking from either end is one exchange.
    struct alignas(64) Share {
        std::atomic<uint64_t> ends;  // front << 32 | back
    };
    std::vector<Share> shares(static_cast<size_t>(n));
    const auto bound = [&](int k) { return k == n ? total : total * k / n / step * step; };
    for (int t = 0; t < n; ++t)
        shares[static_cast<size_t>(t)].ends.store(static_cast<uint64_t>(bound(t)) << 32 | static_cast<uint64_t>(bound(t + 1)));
    // Up to `size` rows from the front or the back of a share; false once it is empty.
    // A piece from the back starts on a step even when the share ends at an odd total.
    auto take = [step](Share& sh, int64_t size, bool front, int64_t& lo, int64_t& hi) {
        uint64_t cur = sh.ends.load(std::memory_order_relaxed);
        for (;;) {
            const auto f = static_cast<int64_t>(cur >> 32), b = static_cast<int64_t>(cur & 0xFFFFFFFFu);
            if (f >= b) return false;
            lo = front ? f : std::max(f, (b - size + step - 1) / step * step);
            hi = front ? std::min(b, f + size) : b;
            const uint64_t next = front ? static_cast<uint64_t>(hi) << 32 | static_cast<uint64_t>(b)
                                        : static_cast<uint64_t>(f) << 32 | static_cast<uint64_t>(lo);
            if (sh.ends.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return true;
        }
    };
    const int64_t own_piece = std::max(step, own / step * step), steal_piece = std::max(step, steal / step * step);
    parallel_for(n, [&](int t) {
        int64_t lo = 0, hi = 0;
        while (take(shares[static_cast<size_t>(t)], own_piece, true, lo, hi)) fn(lo, hi);
        for (int k = 1; k < n; ++k)
            while (take(shares[static_cast<size_t>((t + k) % n)], steal_piece, false, lo, hi)) fn(lo, hi);
    });
}

void ThreadPool::parallel_for(int n, const std::function<void(int)>& fn) {
    if (n <= 0) return;
    if (workers_.empty() || n == 1) {
        for (int i = 0; i < n; ++i) fn(i);
        return;
    }
    // A worker may still be leaving the previous section (it found no task left); resetting the
    // counters under it would let it take a task of this one before `pending_` is set, and the
    // wait below would never end.
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (busy_.load(std::memory_order_acquire) == 0) {
                fn_ = &fn;
                count_ = n;
                error_ = nullptr;
                next_.store(0);
                pending_.store(n);
                generation_.fetch_add(1, std::memory_order_release);
                break;
            }
        }
        std::this_thread::yield();
    }
    wake_.notify_all();
    run_tasks();
    // The last tasks are running on other threads. Spin briefly; when they take longer (a busy
    // machine has descheduled a worker), hand the core over instead of burning its time slice.
    for (int spins = 0; pending_.load(std::memory_order_acquire) > 0; ++spins) {
        if (spins < 2000) _mm_pause();
        else std::this_thread::yield();
    }
    if (error_) std::rethrow_exception(error_);
}

}  // namespace nimbrel::runtime
