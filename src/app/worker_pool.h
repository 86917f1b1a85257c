// Fixed pool of worker threads for slow work (extraction, OCR, telemetry, downloads).
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel {

class WorkerPool {
public:
    explicit WorkerPool(size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    template <class F>
    auto submit(F&& f) -> std::future<decltype(f())> {
        using R = decltype(f());
        // std::function needs a copyable callable and packaged_task can only be moved, so the
        // lambda holds the task through a shared pointer.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        post([task] { (*task)(); });
        return fut;
    }
    void post(std::function<void()> job);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    // Filled in the constructor body, when the other members, stopping_ included, are already
    // initialised for the workers to read.
    std::vector<std::thread> threads_;
    // Guarded by mu_, as is jobs_.
    bool stopping_ = false;
};

}  // namespace nimbrel
