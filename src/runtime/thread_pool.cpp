#include "runtime/thread_pool.h"

#include <immintrin.h>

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
