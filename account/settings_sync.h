// The settings kept on the service: the models and the settings loaded after
// a sign-in (into the prompt and roles state, the rest reported), the
// delivery channels and the output mode saved when the user changes them.
// Saves run on this object's workers, joined at shutdown() and destruction;
// nothing is sent while signed out.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "account/account_events.h"
#include "account/roles_settings.h"
#include "client/api_client.h"
#include "listening/worker_group.h"

namespace hintwell {

class SettingsSync {
  public:
    SettingsSync(ServiceClient& client, RolesAndSettings& roles, AccountEvents& events);
    ~SettingsSync();
    SettingsSync(const SettingsSync&) = delete;
    SettingsSync& operator=(const SettingsSync&) = delete;

    // Signed in, with an address: what the service's settings need.
    bool ready() const;

    // Loads the models, then the settings, on the calling thread (a worker):
    // a failure of either is logged and leaves the fallbacks.
    void load();

    // Where the hints go. choose_targets() keeps at least one channel (this
    // window's comes back, and the status says so), saves the three flags
    // with `mode` when signed in, and returns the channels that hold.
    DeliveryTargets targets() const;
    DeliveryTargets choose_targets(DeliveryTargets targets, const std::string& mode);
    void save_output_mode(const std::string& mode);

    // Runs a save of the roles dialog on a worker of this object.
    void run(const std::string& name, std::function<void()> body);

    void shutdown();

  private:
    void load_models();
    void load_settings();

    ServiceClient& client_;
    RolesAndSettings& roles_;
    AccountEvents& events_;

    mutable std::mutex mutex_;
    DeliveryTargets targets_{true, true, true};

    WorkerGroup workers_;  // last: joined before the fields above go
};

}  // namespace hintwell
