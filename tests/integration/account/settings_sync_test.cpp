// The settings kept on the service, without a window: the load after a
// sign-in and the saves of the user's choices.
#include "account/settings_sync.h"
#include "account_fixture.h"
#include "client/routes.h"
#include "common/text.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"

namespace hintwell::test {
namespace {

using nlohmann::ordered_json;
using standin::Response;
using Lines = std::vector<std::string>;
using routes::SETTINGS;

constexpr const char* TOKEN = "standin-token";

class SettingsSyncTest : public ::testing::Test {
  protected:
    // Each call replaces client_ and so destroys the client given to an earlier SettingsSync. A
    // test calling this twice must let go of the earlier object first. An empty token stands for a
    // signed-out user.
    std::unique_ptr<SettingsSync> make(const std::string& token = TOKEN) {
        client_ = std::make_unique<ServiceClient>(server_.url(), token);
        return std::make_unique<SettingsSync>(*client_, roles_, events_);
    }
    // Loading uses the same path with GET, so only PUT requests count as saves. Comparing
    // ordered_json objects also compares key order, so expected bodies must list their keys in the
    // order sent.
    std::vector<ordered_json> saves() const {
        std::vector<ordered_json> out;
        for (const auto& r : server_.requests(SETTINGS)) {
            if (r.method == "PUT")
                out.push_back(r.json());
        }
        return out;
    }

    // Declared first, so the test's HOME is in place before the roles are built and goes away
    // after them.
    TempHome home_;
    standin::StandinServer server_;
    std::unique_ptr<ServiceClient> client_;
    RolesAndSettings roles_{"desktop"};
    RecordedEvents events_;
};

TEST_F(SettingsSyncTest, LoadReportsTheModelsAndSettingsAndFillsThePromptState) {
    server_.set_route("GET", SETTINGS,
                      Response::json({{"modes", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}}}},
                                      {"output_mode", "b"},
                                      {"system_prompt", " Active "},
                                      {"default_prompt", "Default"},
                                      {"is_custom_prompt", false},
                                      {"prompt_max_len", 9000},
                                      {"targets", {{"web", false}}},
                                      {"roles", {{"custom", ordered_json::array()}}},
                                      {"roles_storage", "API"}}));
    auto sync = make();
    sync->load();

    EXPECT_EQ(events_.models().size(), 4u);
    EXPECT_EQ(events_.preferred_model(), "gpt_54");
    EXPECT_EQ(events_.modes().size(), 2u);
    EXPECT_EQ(events_.current_mode(), "b");
    // The order is desktop, web, telegram. The answer names only web as false, and the two
    // channels it leaves out stay on.
    EXPECT_EQ(events_.targets(), (DeliveryTargets{true, false, true}));
    EXPECT_EQ(sync->targets(), (DeliveryTargets{true, false, true}));
    EXPECT_EQ(events_.statuses(), (Lines{"Модели загружены"}));
    EXPECT_EQ(events_.logs(),
              (Lines{"Каналы: desktop, telegram", "Режим: b", "Промпт: по умолчанию"}));
    // The answer holds " Active " with spaces around it; the load trims them.
    EXPECT_EQ(roles_.system_prompt(), "Active");
    EXPECT_EQ(roles_.default_prompt(), "Default");
    EXPECT_EQ(roles_.prompt_max_len(), 9000);
    // "API" is lowered to "api", and the same value is also kept as the stored preference.
    EXPECT_EQ(roles_.storage(), "api");
    EXPECT_EQ(get_roles_storage_pref(), "api");
    EXPECT_EQ(roles_.roles().size(), list_builtin_roles().size());
    EXPECT_EQ(request_lines(server_),
              (Lines{"GET /api/hintwell/models", "GET /api/hintwell/settings"}));
}

// A role selection that is gone moves to the role of the prompt the answer
// makes active, not of the one active before it.
TEST_F(SettingsSyncTest, TheSelectionRepairFollowsTheLoadedPrompt) {
    const Role role = list_builtin_roles()[3];
    // The answer's custom list is empty, so this id matches no role after the load and the
    // selection has to move.
    roles_.select_role("api:gone");
    server_.set_route("GET", SETTINGS,
                      Response::json({{"system_prompt", role.prompt},
                                      {"roles", {{"custom", ordered_json::array()}}},
                                      {"roles_storage", "api"}}));
    make()->load();
    EXPECT_EQ(roles_.selected_role_id(), role.id);
}

// The two requests fail independently: the 503 for models does not stop the settings request, and
// each failure logs its own line. No status or models are reported, yet the role list is still
// filled with the built-in roles and the local one.
TEST_F(SettingsSyncTest, FailedLoadsLeaveTheFallbacks) {
    create_local_role("Локальная", "Local prompt");
    server_.set_route("GET", routes::MODELS, Response::text("no", 503));
    server_.set_route("GET", SETTINGS, Response::text("down for a bit", 500));
    make()->load();
    EXPECT_TRUE(events_.statuses().empty());
    EXPECT_EQ(events_.logs(), (Lines{"Модели: fallback (HTTP 503: no)",
                                     "Режимы: fallback (HTTP 500: down for a bit)"}));
    EXPECT_TRUE(events_.models().is_null());
    EXPECT_EQ(roles_.roles().size(), list_builtin_roles().size() + 1) << "the local role";
}

TEST_F(SettingsSyncTest, NothingIsLoadedOrSavedWhileSignedOut) {
    auto sync = make("");
    sync->load();
    sync->save_output_mode("no_memory");
    // The choice is still returned as made, although nothing is sent.
    EXPECT_EQ(sync->choose_targets({false, true, false}, "no_memory"),
              (DeliveryTargets{false, true, false}));
    // Shutting down before counting hits gives a save started by mistake the time to reach the
    // server.
    sync->shutdown();
    EXPECT_EQ(server_.hit_count(), 0u);
    EXPECT_TRUE(events_.logs().empty());
}

TEST_F(SettingsSyncTest, ChannelsKeepOneAndSaveAllThreeWithTheMode) {
    struct Case {
        DeliveryTargets chosen;
        std::string mode;
        DeliveryTargets kept;
        Lines statuses;
        ordered_json body;
        const char* log;
    };
    // The first case keeps its choice unchanged. The second turns every channel off, so desktop is
    // switched back on with a status message, and its empty mode is sent as "replace_memory".
    const Case cases[] = {
        {{true, false, true},
         "append_memory",
         {true, false, true},
         {},
         {{"output_mode", "append_memory"},
          {"targets", {{"desktop", true}, {"web", false}, {"telegram", true}}}},
         "Каналы сохранены: desktop, telegram"},
        {{false, false, false},
         "",
         {true, false, false},
         {"Нужен хотя бы один канал"},
         {{"output_mode", "replace_memory"},
          {"targets", {{"desktop", true}, {"web", false}, {"telegram", false}}}},
         "Каналы сохранены: desktop"},
    };
    for (const auto& c : cases) {
        // The server and the event record outlive each case; without clearing both, the second
        // would also see the first one's PUT and log line.
        server_.clear_requests();
        events_.reset();
        auto sync = make();
        EXPECT_EQ(sync->choose_targets(c.chosen, c.mode), c.kept);
        EXPECT_EQ(sync->targets(), c.kept);
        sync->shutdown();
        EXPECT_EQ(events_.statuses(), c.statuses);
        EXPECT_EQ(saves(), (std::vector<ordered_json>{c.body}));
        EXPECT_EQ(events_.logs(), (Lines{c.log}));
    }
}

TEST_F(SettingsSyncTest, SaveFailuresAreLogged) {
    server_.set_route("PUT", SETTINGS, Response::text("no", 500));
    auto sync = make();
    sync->save_output_mode("");  // no mode chosen: nothing to save
    sync->save_output_mode("no_memory");
    sync->shutdown();
    EXPECT_EQ(events_.logs(), (Lines{"Не сохранил режим: HTTP 500: no"}));
    // A single PUT shows that the empty mode sent nothing and that the failed save was not
    // repeated.
    EXPECT_EQ(saves(), (std::vector<ordered_json>{{{"output_mode", "no_memory"}}}));

    events_.reset();
    // Destroys the old object before make() replaces its client. Assignment alone would destroy it
    // only after the client was gone.
    sync.reset();
    sync = make();
    sync->choose_targets({true, true, true}, "a");
    sync->shutdown();
    // A failed channel save logs this line alone, without the "Каналы сохранены" one.
    EXPECT_EQ(events_.logs(), (Lines{"Каналы: HTTP 500: no"}));
}

}  // namespace
}  // namespace hintwell::test
