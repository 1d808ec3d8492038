// An elastic pool for blocking work: a job starts at once on an idle thread or on a new one, up to a cap; beyond
// the cap jobs wait in order. Idle threads retire after a while. A slow speaker holds one thread, never the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellax_desktop {

class BlockingPool {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds keep_alive{10000};
        std::string thread_name = "zone-blocking";  // at most 15 characters
    };
    struct Job {
        std::function<void()> run;
        // Called instead of `run` when the pool ends before the job started.
        std::function<void(const std::string& why)> dropped;
    };

    explicit BlockingPool(Options options);
    BlockingPool() : BlockingPool(Options{}) {}
    // Drops the jobs still waiting, lets running ones finish and joins every thread.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void submit(Job job);
    std::size_t thread_count() const;

private:
    using ThreadList = std::list<std::jthread>;
    void worker(ThreadList::iterator self);
    void join_retired();  // mutex_ not held

    Options options_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<Job> queue_;
    ThreadList threads_;
    std::vector<ThreadList::iterator> retired_;  // threads that have left worker() and can be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace pellax_desktop
