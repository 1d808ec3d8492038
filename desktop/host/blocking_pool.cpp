#include "blocking_pool.hpp"

#include <pthread.h>

namespace pellax_desktop {

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (auto& job : dropped)
        if (job.dropped) job.dropped("the runtime shut down before the job ran");
    ThreadList all;
    {
        std::lock_guard lock(mutex_);
        all.swap(threads_);
        retired_.clear();
    }
    all.clear();  // jthread joins
}

void BlockingPool::join_retired() {
    ThreadList done;
    {
        std::lock_guard lock(mutex_);
        for (auto it : retired_) done.splice(done.end(), threads_, it);
        retired_.clear();
    }
    done.clear();  // each has left worker(); joining is short
}

void BlockingPool::submit(Job job) {
    join_retired();
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        if (job.dropped) job.dropped("the runtime shut down before the job ran");
        return;
    }
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || threads_.size() - retired_.size() >= options_.max_threads) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    try {
        threads_.emplace_back();
        auto it = std::prev(threads_.end());
        *it = std::jthread([this, it] { worker(it); });
    } catch (const std::system_error&) {
        // No new thread now: the job waits for a running one, or for the next submit.
        threads_.pop_back();
        if (threads_.empty()) {
            Job j = std::move(queue_.back());
            queue_.pop_back();
            lock.unlock();
            if (j.dropped) j.dropped("no thread could be started for the job");
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size() - retired_.size();
}

void BlockingPool::worker(ThreadList::iterator self) {
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    while (true) {
        if (queue_.empty()) {
            ++idle_;
            const bool woke = wake_.wait_for(lock, options_.keep_alive, [&] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (!woke || (stopping_ && queue_.empty())) break;
        }
        if (queue_.empty()) continue;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job.run();
        job = {};
        lock.lock();
    }
    if (!stopping_) retired_.push_back(self);
}

}  // namespace pellax_desktop
