// Threads that belong to one owner: each is named, catches everything at its
// edge, and is joined by join_all() or the group's destructor. Nothing runs
// detached, so no worker outlives what it reports to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hintwell {

class WorkerGroup {
  public:
    WorkerGroup() = default;
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    // False when the thread could not start (the body then never runs) or
    // the group is closed.
    bool start(const std::string& name, std::function<void()> body);
    // Closes the group and waits for every worker; a worker may still start
    // others meanwhile, which are refused.
    void join_all();
    // Workers that have not finished yet.
    int running() const;
    // Waits until no worker runs (one that starts another before it ends
    // keeps the group busy); false when the limit came first.
    bool wait_idle(std::chrono::milliseconds limit) const;

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads that have finished; called with mutex_ held.
    void reap_locked(std::list<std::thread>& finished);
    int running_locked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::list<Worker> workers_;
    bool closed_ = false;
};

}  // namespace hintwell
