// The prompt and roles state that the settings load and the roles dialog share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/roles_settings.h"
#include "common/text.h"
#include "prompts/hintwell_default_prompt.h"
#include "prompts/hintwell_roles.h"
#include "state/roles_store.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

// Both texts are trimmed first. A blank fallback becomes the built-in prompt, and a blank prompt
// then takes whatever the fallback has become: "" with "D" gives "D" twice, while blanks for both
// give the built-in text twice.
TEST(RolesAndSettings, PromptStateIsTrimmedWithFallbacks) {
    RolesAndSettings settings("desktop");
    const std::string builtin = trim(HINTWELL_ADDENDUM);
    struct Case {
        std::string prompt, fallback;
        std::string system, default_prompt;
    };
    const Case cases[] = {
        {" P \n", "\tD ", "P", "D"},
        {"", "D", "D", "D"},
        {"  ", "", builtin, builtin},
        {"P", " ", "P", builtin},
    };
    for (const auto& c : cases) {
        settings.set_prompt_state(c.prompt, c.fallback);
        EXPECT_EQ(settings.system_prompt(), c.system);
        EXPECT_EQ(settings.default_prompt(), c.default_prompt);
    }
}

// The selection is pointed at an id, the roles are refreshed from a block, and the id that remains
// is checked. TempHome comes first so that the local role is stored under a throwaway HOME.
TEST(RolesAndSettings, RolesCacheRepairsAVanishedSelection) {
    TempHome home;
    RolesAndSettings settings("desktop");
    const auto builtins = list_builtin_roles();
    const Role local = create_local_role("Локальная", "Local prompt");
    // The bare string "junk" is no role and must be skipped, which is why the cases using this
    // block count one own role.
    const nlohmann::json block = {
        {"custom", {{{"id", "api:1"}, {"title", "Моя"}, {"prompt", "  My prompt "}}, "junk"}}};

    struct Case {
        std::string storage;
        nlohmann::json block;
        std::string active;
        std::string selected;
        std::size_t own;
        std::string expected;
    };
    // An empty object is a usable block without roles, so own is 0 and local.id vanishes; a null
    // one falls back to the local file, where local.id still exists.
    const Case cases[] = {
        // Gone: the first role whose prompt is the active one, built-in roles first.
        {"api", block, "  " + builtins[3].prompt + "\n", "api:gone", 1, builtins[3].id},
        {"api", block, "My prompt", "api:gone", 1, "api:1"},
        {"api", block, "nothing like it", "api:gone", 1, std::string(DEFAULT_BUILTIN_ROLE_ID)},
        // Still there: left alone, whatever the prompt.
        {"api", block, builtins[3].prompt, "api:1", 1, "api:1"},
        // With storage "desktop", or no usable block, the local file is used.
        {"desktop", block, "My prompt", "api:1", 1, std::string(DEFAULT_BUILTIN_ROLE_ID)},
        {"desktop", block, "Local prompt", "gone", 1, local.id},
        {"api", nullptr, "Local prompt", local.id, 1, local.id},
        {"api", nlohmann::json::object(), "Local prompt", local.id, 0,
         std::string(DEFAULT_BUILTIN_ROLE_ID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storage + " " + c.selected + " " + c.block.dump());
        settings.set_storage(c.storage);
        settings.set_prompt_state(c.active, settings.default_prompt());
        // The selection must be set before refresh_roles, the call that repairs it.
        settings.select_role(c.selected);
        settings.refresh_roles(c.block);
        const auto cache = settings.roles();
        // Fatal on a mismatch, since the next line steps builtins.size() entries into the cache.
        ASSERT_EQ(cache.size(), builtins.size() + c.own);
        EXPECT_EQ(std::vector<Role>(cache.begin(), cache.begin() + builtins.size()), builtins);
        EXPECT_EQ(settings.selected_role_id(), c.expected);
    }
}

}  // namespace
}  // namespace hintwell::test
