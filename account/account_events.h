// What the account objects report: the status line and the log pane in the
// user's words, the account as the window shows it, and the settings loaded
// from the service. Reports come from
// the objects' own workers (or the caller's thread for a refusal before
// anything is sent), never while their locks are held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/answers.h"

namespace hintwell {

struct AccountView {
    bool signed_in = false;
    std::optional<std::int64_t> chat_id;
    std::optional<double> credits;

    bool operator==(const AccountView&) const = default;
};

class AccountEvents {
  public:
    virtual ~AccountEvents() = default;

    virtual void account_status(const std::string& text) = 0;
    virtual void account_log(const std::string& text) = 0;
    // Signed in, restored or signed out.
    virtual void account_changed(const AccountView& account) = 0;
    // A sign-in with a code is over, whatever came of it.
    virtual void sign_in_finished() = 0;

    // The settings kept on the service, loaded: the model records and the
    // output-mode records exactly as the service sent them, with the key to
    // select; the delivery channels.
    virtual void models_loaded(const nlohmann::json& models, const std::string& preferred) = 0;
    virtual void output_modes_loaded(const nlohmann::json& modes, const std::string& current) = 0;
    virtual void targets_loaded(const DeliveryTargets& targets) = 0;
};

}  // namespace hintwell
