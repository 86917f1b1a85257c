// A small fixed pool for the model's kernels: one parallel_for at a time, the calling thread
// takes part. Workers spin briefly between calls because a token's forward pass issues
// hundreds of short parallel sections, then sleep so an idle model costs nothing.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    // Calls fn(lo, hi) on pieces that cover [0, total) exactly once. Each thread works through
    // one contiguous share from its front in pieces of `own` (so what it reads streams as one
    // run); a thread done early takes pieces of `steal` from the back of the others' shares.
    // Share bounds and piece sizes are multiples of `step`, the last piece excepted.
    void parallel_ranges(int64_t total, int64_t own, int64_t steal, int64_t step,
                         const std::function<void(int64_t, int64_t)>& fn);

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
