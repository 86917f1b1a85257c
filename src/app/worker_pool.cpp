/*
 * Runs queued jobs on a fixed set of threads. Posting appends under the mutex and wakes one
 * worker, which takes the oldest job and runs it with the lock released, so a slow job does not
 * hold up posting.
 */
#include "app/worker_pool.h"

#include <spdlog/spdlog.h>

namespace nimbrel {

WorkerPool::WorkerPool(size_t threads) {
    // With no threads a posted job would never run.
    if (threads == 0) threads = 1;
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock<std::mutex> lock(mu_);
                    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    // The stop flag alone does not end a worker: jobs still queued are run first,
                    // and the destructor's join waits for them.
                    if (stopping_ && jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                try {
                    job();
                } catch (const std::exception& e) {
                    // Jobs report through their futures; anything escaping here is a bug worth seeing.
                    spdlog::error("worker job failed: {}", e.what());
                }
            }
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
}

}  // namespace nimbrel
