// What the account objects' tests share: a record of their reports, a
// stand-in service and a HOME of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_events.h"
#include "client/api_client.h"
#include "support/test_support.h"
#include "tools/standin/standin_server.h"

namespace hintwell::test {

class RecordedEvents : public AccountEvents {
  public:
    void account_status(const std::string& text) override { add(statuses_, text); }
    void account_log(const std::string& text) override { add(logs_, text); }
    void account_changed(const AccountView& account) override {
        std::lock_guard lock(mutex_);
        accounts_.push_back(account);
    }
    void sign_in_finished() override {
        std::lock_guard lock(mutex_);
        ++finished_;
    }
    void models_loaded(const nlohmann::json& models, const std::string& preferred) override {
        std::lock_guard lock(mutex_);
        models_ = models;
        preferred_model_ = preferred;
    }
    void output_modes_loaded(const nlohmann::json& modes, const std::string& current) override {
        std::lock_guard lock(mutex_);
        modes_ = modes;
        current_mode_ = current;
    }
    void targets_loaded(const DeliveryTargets& targets) override {
        std::lock_guard lock(mutex_);
        targets_ = targets;
    }

    // Clears the whole record under a single lock, so no reader sees it half emptied. A report
    // arriving afterwards lands in the new record, so shut the reporting object down first.
    void reset() {
        std::lock_guard lock(mutex_);
        statuses_.clear();
        logs_.clear();
        accounts_.clear();
        finished_ = 0;
        // Null rather than an empty array, so is_null() shows that nothing was reported since.
        models_ = modes_ = nullptr;
        preferred_model_.clear();
        current_mode_.clear();
        targets_.reset();
    }

    // What the last load reported (null or empty when nothing).
    nlohmann::json models() const { return locked(models_); }
    std::string preferred_model() const { return locked(preferred_model_); }
    nlohmann::json modes() const { return locked(modes_); }
    std::string current_mode() const { return locked(current_mode_); }
    std::optional<DeliveryTargets> targets() const { return locked(targets_); }

    std::vector<std::string> statuses() const { return copy(statuses_); }
    std::vector<std::string> logs() const { return copy(logs_); }
    std::vector<AccountView> accounts() const {
        std::lock_guard lock(mutex_);
        return accounts_;
    }
    int finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // Matches a whole line, not a part of it. The search runs on the copy from logs(), with the
    // mutex already released.
    bool logged(const std::string& line) const {
        const auto all = logs();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

  private:
    // The field comes in by reference and is read only once the lock is held; the returned copy is
    // complete before the lock is released.
    template <class T>
    T locked(const T& value) const {
        std::lock_guard lock(mutex_);
        return value;
    }
    void add(std::vector<std::string>& to, const std::string& text) {
        std::lock_guard lock(mutex_);
        to.push_back(text);
    }
    std::vector<std::string> copy(const std::vector<std::string>& from) const {
        std::lock_guard lock(mutex_);
        return from;
    }

    // Mutable so that const readers can lock it. It is not recursive: a method holding it must not
    // call another that locks.
    mutable std::mutex mutex_;
    std::vector<std::string> statuses_;
    std::vector<std::string> logs_;
    std::vector<AccountView> accounts_;
    int finished_ = 0;
    nlohmann::json models_;
    std::string preferred_model_;
    nlohmann::json modes_;
    std::string current_mode_;
    std::optional<DeliveryTargets> targets_;
};

inline std::vector<std::string> request_lines(const standin::StandinServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
        out.push_back(r.method + " " + r.path);
    return out;
}

// Tests the condition before the clock, so a condition already true returns without sleeping and
// even a zero limit gets one try. The condition runs on the caller's thread, and one that blocks
// is not cut short by the limit.
template <class Condition>
bool wait_until(Condition&& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds{15000}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    return true;
}

}  // namespace hintwell::test
