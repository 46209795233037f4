/*
 * Carries settings between the service and the local state. load() runs on the caller's thread and
 * splits each answer: prompts, limit and roles go into RolesAndSettings, the channels are kept
 * here, and the rest goes out as events. User changes take the other way, as a SettingsUpdate sent
 * from a named worker whose outcome appears in the log pane. Both directions first ask ready(), so
 * without a token or an address only local state changes.
 */
#include "account/settings_sync.h"

#include <climits>
#include <exception>
#include <utility>

#include "common/error_text.h"
#include "common/json_values.h"
#include "common/log.h"
#include "common/text.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"

namespace hintwell {
namespace {

constexpr Logger logger{"account"};

// "desktop, web, telegram" for the enabled channels, in that order.
std::string channels_text(const DeliveryTargets& targets) {
    std::string text;
    // Fixed order, with the separator added only before a second or later name: desktop and
    // telegram without web give "desktop, telegram", and no channel gives an empty text.
    for (const auto& [on, name] :
         {std::pair{targets.desktop, "desktop"}, std::pair{targets.web, "web"},
          std::pair{targets.telegram, "telegram"}}) {
        if (!on)
            continue;
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

// Listeners thus get an array to iterate over, whatever type the answer holds in that place.
nlohmann::json array_or_empty(const nlohmann::json& value) {
    return value.is_array() ? value : nlohmann::json::array();
}

}  // namespace

SettingsSync::SettingsSync(ServiceClient& client, RolesAndSettings& roles, AccountEvents& events)
    : client_(client), roles_(roles), events_(events) {}

SettingsSync::~SettingsSync() {
    shutdown();
}

// Called without mutex_, since a worker may need targets() or another lock to finish. It waits for
// requests under way, so it can take as long as they do.
void SettingsSync::shutdown() {
    workers_.join_all();
}

bool SettingsSync::ready() const {
    return !client_.token().empty() && !client_.address().empty();
}

void SettingsSync::run(const std::string& name, std::function<void()> body) {
    workers_.start(name, std::move(body));
}

void SettingsSync::load() {
    load_models();
    load_settings();
}

void SettingsSync::load_models() {
    if (!ready())
        return;
    // The event handlers run inside the try as well, so an exception from models_loaded() also
    // ends as the fallback line and does not keep load() from going on to the settings.
    try {
        const nlohmann::json answer = client_.fetch_hintwell_models();
        const ModelsAnswer read = read_models_answer(answer);
        events_.models_loaded(array_or_empty(json_member(answer, "models")),
                              read.preferred_model_key);
        events_.account_status("Модели загружены");
    } catch (...) {
        const std::string error = error_text(std::current_exception());
        logger.info(format_s("models fetch failed: %s", {error}));
        events_.account_log("Модели: fallback (" + error + ")");
    }
}

void SettingsSync::load_settings() {
    if (!ready())
        return;
    try {
        const nlohmann::json answer = client_.fetch_hintwell_settings();
        const SettingsAnswer read = read_settings_answer(answer, HINTWELL_ADDENDUM);

        events_.output_modes_loaded(array_or_empty(json_member(answer, "modes")), read.output_mode);
        // Before the roles: a selection that is gone moves to the role of
        // the prompt now active.
        roles_.set_prompt_state(read.system_prompt, read.default_prompt);

        // A limit the dialog cannot hold as a length (negative or beyond int) is ignored.
        if (read.prompt_max_len && *read.prompt_max_len > 0 && *read.prompt_max_len <= INT_MAX)
            roles_.set_prompt_max_len(static_cast<int>(*read.prompt_max_len));

        // An answer without channels leaves the current ones in place. The lock ends before the
        // events, so a handler may call targets() without blocking itself.
        if (read.targets) {
            {
                std::lock_guard lock(mutex_);
                targets_ = *read.targets;
            }
            events_.targets_loaded(*read.targets);
            events_.account_log("Каналы: " + channels_text(*read.targets));
        }

        // false, 0, "" and [] count as absent, like null.
        const nlohmann::json& roles = json_member(answer, "roles");
        // An absent value is treated as an empty block and still resets the storage and the list.
        // A value of another type, such as a non-empty string or 5, skips the whole step and
        // leaves the roles as they were.
        if (!json_truthy(roles) || roles.is_object()) {
            const nlohmann::json block = roles.is_object() ? roles : nlohmann::json::object();
            const RolesBlock read_block = read_roles_block(block);
            const std::string new_role_prompt =
                read_block.new_role_default_prompt.value_or(default_new_role_prompt());
            // The service's word is compared as sent: only "api" in any case counts.
            const std::string sent = json_text(json_member(answer, "roles_storage"))
                                         .value_or(read_block.roles_storage.value_or("desktop"));
            // The answer's own roles_storage comes first, then the block's, then "desktop". So
            // "API" becomes "api", and an unknown word such as "cloud" becomes "desktop".
            const std::string storage = to_lower(sent) == "api" ? "api" : "desktop";
            roles_.set_new_role_default_prompt(new_role_prompt);
            // Set before refresh_roles(), which reads the storage to choose between the block's
            // roles and the local file.
            roles_.set_storage(storage);
            set_roles_storage_pref(storage);
            roles_.refresh_roles(block);
        }

        events_.account_log("Режим: " + read.output_mode);
        events_.account_log(read.is_custom_prompt ? "Промпт: свой (кастомный)"
                                                  : "Промпт: по умолчанию");
    } catch (...) {
        // Nothing is rolled back here: prompts, limit or channels taken over before the exception
        // stay, and the storage keeps whatever value it had reached.
        const std::string error = error_text(std::current_exception());
        logger.info(format_s("settings fetch failed: %s", {error}));
        // The roles come first, as on success: the line marks the load as finished.
        roles_.refresh_roles(nlohmann::json::object());
        events_.account_log("Режимы: fallback (" + error + ")");
    }
}

DeliveryTargets SettingsSync::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

// The choice holds locally at once, signed in or not. The save follows on a worker, so the
// returned channels do not tell whether the service accepted them, and a failed save leaves
// targets_ as chosen.
DeliveryTargets SettingsSync::choose_targets(DeliveryTargets targets, const std::string& mode) {
    if (!targets.desktop && !targets.web && !targets.telegram) {
        // Hints must go somewhere: this window is the channel that comes back.
        targets.desktop = true;
        events_.account_status("Нужен хотя бы один канал");
    }
    {
        std::lock_guard lock(mutex_);
        targets_ = targets;
    }
    if (!ready())
        return targets;
    SettingsUpdate update;
    update.output_mode = mode.empty() ? std::string(DEFAULT_OUTPUT_MODE) : mode;
    update.targets = targets;
    // The update and flags are captured by value because this call returns before the worker is
    // done; `this` stays valid since the workers are joined before the other fields go.
    workers_.start("save-targets", [this, update, targets] {
        try {
            client_.save_hintwell_settings(update);
            events_.account_log("Каналы сохранены: " + channels_text(targets));
        } catch (...) {
            events_.account_log("Каналы: " + error_text(std::current_exception()));
        }
    });
    return targets;
}

void SettingsSync::save_output_mode(const std::string& mode) {
    if (mode.empty() || !ready())
        return;
    workers_.start("save-mode", [this, mode] {
        try {
            // Only the mode is filled in here; the channel flags are left unset in the update,
            // unlike in choose_targets().
            SettingsUpdate update;
            update.output_mode = mode;
            client_.save_hintwell_settings(update);
            events_.account_log("Сохранён режим: " + mode);
        } catch (...) {
            events_.account_log("Не сохранил режим: " + error_text(std::current_exception()));
        }
    });
}

}  // namespace hintwell
