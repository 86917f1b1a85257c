// A small fixed pool for the model's kernels: one parallel_for at a time, the calling thread
// takes part. Workers spin briefly between calls because a token's forward pass issues
// hundreds of short parallel sections, then sleep so an idle model costs nothing.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel::runtime {

class ThreadPool {
public:
    // threads = 0: one per core.
    explicit ThreadPool(unsigned threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }
    // Calls fn(i) for i in [0, n) spread over the threads; returns when all are done.
    // An exception from fn is rethrown here (the first one).
    void parallel_for(int n, const std::function<void(int)>& fn);

private:
    void worker_loop();
    void run_tasks();

    std::vector<std::thread> workers_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::atomic<unsigned> generation_{0};
    std::atomic<int> next_{0};
    std::atomic<int> pending_{0};
    std::atomic<int> count_{0};
    std::atomic<int> busy_{0};  // workers inside a section
    std::atomic<const std::function<void(int)>*> fn_{nullptr};
    std::exception_ptr error_;
    std::mutex error_mu_;
    bool stop_ = false;
};

}  // namespace nimbrel::runtime
