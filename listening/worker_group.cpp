/*
 * Runs named threads and keeps their handles until they can be joined. A worker sets its done flag
 * under the mutex once its body has returned or thrown; the next start() takes such threads off
 * the list and joins them, and join_all() takes whatever is left. Counting and waiting go by the
 * flags, so a finished thread may still be listed.
 */
#include "listening/worker_group.h"

#include <exception>
#include <utility>

#include "common/log.h"
#include "common/text.h"
#include "platform/thread_name.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

}  // namespace

WorkerGroup::~WorkerGroup() {
    join_all();
}

// Only moves finished threads out; start() joins them after the mutex is released.
void WorkerGroup::reap_locked(std::list<std::thread>& finished) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            finished.push_back(std::move(it->thread));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

bool WorkerGroup::start(const std::string& name, std::function<void()> body) {
    std::list<std::thread> finished;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        reap_locked(finished);
        if (!closed_) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                std::thread thread([this, done, name, body = std::move(body)] {
                    set_current_thread_name(name);
                    try {
                        body();
                    } catch (...) {
                        logger.exception(format_s("worker %s failed", {name}));
                    }
                    {
                        // Setting the flag under the mutex keeps wait_idle() from testing the
                        // count, missing this change and then sleeping through the notification.
                        std::lock_guard done_lock(mutex_);
                        done->store(true);
                    }
                    idle_.notify_all();
                });
                // The mutex is still held, so even a body that returns at once is listed before
                // its flag can be set.
                workers_.push_back({std::move(thread), done});
                started = true;
            } catch (...) {
                logger.exception(format_s("cannot start thread %s", {name}));
            }
        }
    }
    // Finished threads end at once; joined outside the lock.
    for (auto& thread : finished)
        thread.join();
    return started;
}

void WorkerGroup::join_all() {
    // Joins without the mutex, which a worker needs to set its flag. The next round finds the list
    // empty, since closed_ keeps start() from adding to it.
    for (;;) {
        std::list<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            for (auto& worker : workers_)
                threads.push_back(std::move(worker.thread));
            workers_.clear();
        }
        if (threads.empty())
            return;
        for (auto& thread : threads) {
            if (thread.joinable())
                thread.join();
        }
    }
}

int WorkerGroup::running() const {
    std::lock_guard lock(mutex_);
    return running_locked();
}

bool WorkerGroup::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_locked() == 0; });
}

int WorkerGroup::running_locked() const {
    int n = 0;
    for (const auto& worker : workers_)
        n += worker.done->load() ? 0 : 1;
    return n;
}

}  // namespace hintwell
