/*
 * Exercises the local roles kept in roles.json: loading, creating, updating and deleting them,
 * each in a TempHome. Loading takes a bare array or an object with a roles list, drops unusable
 * elements and normalises the rest. Changes start from that list and write the whole file again
 * with a new updated_at, so a refused change must leave the bytes as they were. Invalid input
 * shows up as RoleValidationError, a failed write as RolesFileError, and a damaged file only as a
 * warning.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "prompts/hintwell_default_prompt.h"
#include "state/roles_store.h"
#include "state_test_support.h"

namespace hintwell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string LIMIT_MESSAGE = "Лимит своих ролей: 5. Расширение будет в платной подписке.";

void write_roles(const test::TempHome& home, const std::string& content) {
    test::write_text(home.state_dir() / "roles.json", content);
}

std::string roles_text(const test::TempHome& home) {
    return test::read_text(home.state_dir() / "roles.json");
}

// ordered_json keeps id, title and prompt in this order in the text.
std::string role_object(const std::string& id, const std::string& title,
                        const std::string& prompt = "Промпт") {
    return ordered_json{{"id", id}, {"title", title}, {"prompt", prompt}}.dump();
}

// Fills the file up to the limit. The ids have the usual shape of twelve hex digits, here eleven
// zeros and the index.
std::string five_roles() {
    std::string list;
    for (int i = 0; i < 5; ++i) {
        if (i)
            list += ", ";
        list += role_object("local:00000000000" + std::to_string(i), "Роль " + std::to_string(i));
    }
    return "[" + list + "]";
}

template <typename F>
std::string error_of(F&& action) {
    // Turns the exception into text that can be compared. Without one the result is "no error",
    // which matches no expected message, so a call that wrongly succeeds fails the test.
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::time_t now_seconds() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

TEST(LoadLocalRoles, BareArrayAndObjectFormReadTheSame) {
    const std::string list = "[" + role_object("local:aaaaaaaaaaaa", "Один") + ", " +
                             role_object("local:bbbbbbbbbbbb", "Два") + "]";
    const test::TempHome home;
    write_roles(home, list);
    const auto bare = load_local_roles();
    write_roles(home, R"({"roles": )" + list + R"(, "updated_at": 1.5})");
    const auto object = load_local_roles();
    ASSERT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare, object);
    EXPECT_EQ(bare[1].title, "Два");
}

TEST(LoadLocalRoles, SkipsUnusableElementsAndNormalises) {
    const test::TempHome home;
    // Nine elements, two of which survive. Four are not objects, one has no title, one has a
    // prompt of blanks only, and one has false as its title.
    write_roles(home, R"({"roles": [
        5, "text", null, [],
        {"id": "local:000000000001", "prompt": "без названия"},
        {"id": "local:000000000002", "title": "Пустой промпт", "prompt": " \n\t "},
        {"id": "local:000000000003", "title": "  Тимлид  ", "prompt": " Пиши кратко. ",
         "builtin": true, "is_default": true, "created_at": "2025-01-02T03:04:05Z", "color": "red"},
        {"id": 12, "title": false, "prompt": "x"},
        {"id": 12, "title": 3.5, "prompt": {"a": 1}, "created_at": 7}
    ]})");
    const auto roles = load_local_roles();
    ASSERT_EQ(roles.size(), 2u);
    // The flags in the file are ignored: both come back false. The unknown color key is dropped,
    // and a missing updated_at is nullopt.
    EXPECT_EQ(roles[0], (Role{"local:000000000003", "Тимлид", "Пиши кратко.", false, false,
                              "2025-01-02T03:04:05Z", std::nullopt}));
    // Numbers and objects turn into text: 12 becomes "12", 3.5 becomes "3.5", and the prompt
    // object its compact JSON. A created_at that is not text is dropped instead.
    EXPECT_EQ(roles[1].id, "12");
    EXPECT_EQ(roles[1].title, "3.5");
    EXPECT_EQ(roles[1].prompt, R"({"a":1})");
    EXPECT_FALSE(roles[1].created_at.has_value());

    // The next change rewrites the file in the normalised form.
    create_local_role("Новая", std::nullopt);
    const auto file = ordered_json::parse(roles_text(home));
    // Two normalised roles and the new one; the seven unusable elements are gone from the disk.
    ASSERT_EQ(file["roles"].size(), 3u);
    EXPECT_EQ(file["roles"][0].dump(),
              R"({"id":"local:000000000003","title":"Тимлид","prompt":"Пиши кратко.",)"
              R"("builtin":false,"is_default":false,"created_at":"2025-01-02T03:04:05Z",)"
              R"("updated_at":null})");
}

TEST(LoadLocalRoles, OtherShapesAreEmptyWithoutAMessage) {
    // These are valid JSON without a roles list, so they mean no roles, not damage.
    for (const char* content :
         {"{}", R"({"roles": null})", R"({"roles": {"a": 1}})", "42", "\"x\""}) {
        const test::TempHome home;
        write_roles(home, content);
        const test::LogCapture log;
        EXPECT_TRUE(load_local_roles().empty()) << content;
        EXPECT_TRUE(log.records().empty()) << content << ": " << log.text();
    }
    const test::TempHome home;
    fs::create_directories(home.state_dir() / "roles.json");
    EXPECT_TRUE(load_local_roles().empty());
}

TEST(LoadLocalRoles, DamagedFileWarns) {
    // One is cut off, one starts with a byte-order mark, and one is not UTF-8: after \xC3 a
    // continuation byte must follow, and \x28 is none.
    for (const std::string content : {"[{\"id\": ", "\xEF\xBB\xBF[]", "[\"\xC3\x28\"]"}) {
        const test::TempHome home;
        write_roles(home, content);
        const test::LogCapture log;
        EXPECT_TRUE(load_local_roles().empty());
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << log.text();
        EXPECT_EQ(records[0].level, LogLevel::Warning);
        EXPECT_EQ(records[0].logger, "roles_store");
        EXPECT_TRUE(records[0].message.starts_with("roles load failed: ")) << records[0].message;
    }
}

TEST(CreateLocalRole, WritesTheFileLayout) {
    const test::TempHome home;
    // Taken before the call, so the stamp must lie between this time and the one read afterwards.
    const std::time_t before = now_seconds();
    const Role role = create_local_role("  Юрист   по\nконтрактам ", "  Проверяй «риски».  ");
    EXPECT_TRUE(std::regex_match(role.id, std::regex("^local:[0-9a-f]{12}$"))) << role.id;
    // Outer blanks go and inner runs, line breaks included, shrink to one space.
    EXPECT_EQ(role.title, "Юрист по контрактам");
    EXPECT_EQ(role.prompt, "Проверяй «риски».");
    EXPECT_FALSE(role.builtin);
    ASSERT_TRUE(role.created_at && role.updated_at);
    EXPECT_EQ(role.created_at, role.updated_at);
    const auto stamp = test::parse_utc_stamp(*role.created_at);
    ASSERT_TRUE(stamp.has_value()) << *role.created_at;
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, now_seconds());

    const std::string text = roles_text(home);
    // Only the number that follows is unknown in advance, so the text is compared up to it and the
    // rest is checked apart.
    const std::string expected_head =
        test::native_lines("{\n  \"roles\": [\n    {\n      \"id\": \"" + role.id +
                           "\",\n      \"title\": \"Юрист по контрактам\",\n"
                           "      \"prompt\": \"Проверяй «риски».\",\n"
                           "      \"builtin\": false,\n      \"is_default\": false,\n"
                           "      \"created_at\": \"" +
                           *role.created_at + "\",\n      \"updated_at\": \"" + *role.updated_at +
                           "\"\n    }\n  ],\n  \"updated_at\": ");
    ASSERT_TRUE(text.starts_with(expected_head)) << text;
    const std::string rest = text.substr(expected_head.size());
    const std::string tail = test::native_lines("\n}");
    ASSERT_TRUE(rest.ends_with(tail)) << rest;
    const double file_time = std::stod(rest.substr(0, rest.size() - tail.size()));
    EXPECT_NEAR(file_time, static_cast<double>(now_seconds()), 5.0);
    EXPECT_NE(file_time, std::floor(file_time)) << "the file time keeps its fraction";
    EXPECT_EQ(load_local_roles(), std::vector<Role>{role});

    // Deleting the last role writes an empty list as "[]".
    EXPECT_TRUE(delete_local_role(role.id));
    EXPECT_TRUE(roles_text(home).starts_with(
        test::native_lines("{\n  \"roles\": [],\n  \"updated_at\": ")));
}

TEST(CreateLocalRole, PromptDefaultsAndValidation) {
    const test::TempHome home;
    // An omitted prompt and an empty one take the base template, but blanks only, as in the first
    // refusal below, are an error.
    EXPECT_EQ(create_local_role("А").prompt, HINTWELL_BASE_TEMPLATE);
    EXPECT_EQ(create_local_role("Б", "").prompt, HINTWELL_BASE_TEMPLATE);
    const std::string before = roles_text(home);
    EXPECT_EQ(error_of([] { create_local_role("В", "   "); }), "Промпт не может быть пустым.");
    // 41 characters, one more than the limit allows.
    EXPECT_EQ(error_of([] { create_local_role(std::string(41, 'x')); }),
              "Название слишком длинное (макс. 40 символов).");
    EXPECT_EQ(error_of([] { create_local_role(" \n "); }), "Название роли не может быть пустым.");
    EXPECT_EQ(roles_text(home), before);
    EXPECT_EQ(load_local_roles().size(), 2u);
}

TEST(CreateLocalRole, LimitComesBeforeValidation) {
    const test::TempHome home;
    write_roles(home, five_roles());
    const std::string before = roles_text(home);
    // An empty title would be refused too; the limit message shows that the count is checked
    // first.
    EXPECT_EQ(error_of([] { create_local_role(""); }), LIMIT_MESSAGE);
    EXPECT_THROW(create_local_role("Шестая"), RoleValidationError);
    EXPECT_EQ(roles_text(home), before);

    // Unusable elements do not count towards the limit.
    write_roles(home, R"([{"id": "local:000000000001", "title": "", "prompt": "x"}])");
    EXPECT_NO_THROW(create_local_role("Первая"));
}

TEST(CreateLocalRole, ConcurrentCreatesStopAtTheLimit) {
    const test::TempHome home;
    std::atomic<int> created{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // An exception leaving a thread would end the process, so the refusal is caught here.
            // Only the limit message counts, so a refusal for another reason shows up in the
            // totals.
            try {
                create_local_role("Роль " + std::to_string(t));
                ++created;
            } catch (const RoleValidationError& e) {
                if (e.what() == LIMIT_MESSAGE)
                    ++refused;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Counting and writing must be one step: if two threads both saw four roles, both would add
    // one. Of eight calls five fit, and three are refused.
    EXPECT_EQ(created.load(), 5);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(load_local_roles().size(), 5u);
}

TEST(UpdateLocalRole, ChangesOnlyTheFirstMatchAndStampsIt) {
    const test::TempHome home;
    // Two roles share an id, and the dates lie far back, so a changed stamp stands out.
    write_roles(home, R"({"roles": [
        {"id": "local:aaaaaaaaaaaa", "title": "Первая", "prompt": "п1",
         "created_at": "2020-01-01T00:00:00Z", "updated_at": "2020-01-01T00:00:00Z"},
        {"id": "local:aaaaaaaaaaaa", "title": "Копия", "prompt": "п2",
         "created_at": "2020-01-01T00:00:00Z", "updated_at": "2020-01-01T00:00:00Z"}
    ], "updated_at": 1})");
    const std::time_t before = now_seconds();
    const auto changed = update_local_role("local:aaaaaaaaaaaa", " Новая\tназвание ", std::nullopt);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->title, "Новая название");
    // nullopt leaves the prompt as it is.
    EXPECT_EQ(changed->prompt, "п1");
    EXPECT_EQ(changed->created_at, "2020-01-01T00:00:00Z");
    const auto stamp = test::parse_utc_stamp(changed->updated_at.value_or(""));
    ASSERT_TRUE(stamp.has_value());
    EXPECT_GE(*stamp, before);

    const auto roles = load_local_roles();
    ASSERT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles[0], *changed);
    EXPECT_EQ(roles[1].title, "Копия");
    EXPECT_EQ(roles[1].updated_at, "2020-01-01T00:00:00Z");
    const double file_time = ordered_json::parse(roles_text(home))["updated_at"].get<double>();
    // The file's own time moves as well, from 1 to the present.
    EXPECT_GE(file_time, static_cast<double>(before));

    // Neither title nor prompt: only the stamp moves.
    const auto touched = update_local_role("local:aaaaaaaaaaaa");
    ASSERT_TRUE(touched.has_value());
    EXPECT_EQ(touched->title, "Новая название");
}

TEST(UpdateLocalRole, UnknownIdOrInvalidInputWritesNothing) {
    const test::TempHome home;
    const Role role = create_local_role("Роль", "Промпт");
    const std::string before = roles_text(home);
    EXPECT_FALSE(update_local_role("local:ffffffffffff", "Другое").has_value());
    // substr(6) cuts off "local:", so this id differs in case only; ids are compared exactly.
    EXPECT_FALSE(update_local_role("LOCAL:" + role.id.substr(6), "Другое").has_value());
    // The title is checked first, and a failure stops before anything is stored.
    EXPECT_EQ(error_of([&] { update_local_role(role.id, std::string(41, 'x'), ""); }),
              "Название слишком длинное (макс. 40 символов).");
    EXPECT_EQ(error_of([&] { update_local_role(role.id, "", "ok"); }),
              "Название роли не может быть пустым.");
    // The title alone would be valid; with a bad prompt it must not be stored either.
    EXPECT_EQ(error_of([&] { update_local_role(role.id, "Годное", " "); }),
              "Промпт не может быть пустым.");
    EXPECT_EQ(roles_text(home), before);
}

TEST(DeleteLocalRole, UnknownIdLeavesTheFileByteForByte) {
    const test::TempHome home;
    // A hand-written file that a rewrite would change.
    const std::string content =
        "[ {\"id\": \"local:aaaaaaaaaaaa\", \"title\": \"  A \", \"prompt\": \"p\", \"x\": 1},\n"
        "  {\"id\": \"local:aaaaaaaaaaaa\", \"title\": \"B\", \"prompt\": \"p\"},\n"
        "  {\"id\": \"local:bbbbbbbbbbbb\", \"title\": \"C\", \"prompt\": \"p\"}, 7 ]\n";
    write_roles(home, content);
    // No match means no write. A rewrite would trim the title and drop the x key and the stray 7.
    EXPECT_FALSE(delete_local_role("local:cccccccccccc"));
    EXPECT_EQ(roles_text(home), content);

    // Deleting takes each role with the id, unlike an update, which stops at the first. Both
    // copies go, and one role is left of three.
    EXPECT_TRUE(delete_local_role("local:aaaaaaaaaaaa"));
    const auto roles = load_local_roles();
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].id, "local:bbbbbbbbbbbb");
}

TEST(LocalRolesFile, WriteFailureReachesTheCaller) {
    const test::TempHome home;
    create_local_role("Роль");
    // A directory where the file should be: loading sees no roles, saving fails.
    fs::remove(home.state_dir() / "roles.json");
    fs::create_directories(home.state_dir() / "roles.json" / "inside");
    const test::LogCapture log;
    // The failed write names the file in its message, and it is thrown, not logged.
    const std::string message = error_of([] { create_local_role("Другая"); });
    EXPECT_NE(message.find("roles.json"), std::string::npos) << message;
    EXPECT_THROW(_save_local_roles({}), RolesFileError);
    EXPECT_TRUE(log.records().empty()) << log.text();
}

TEST(LocalRolesFile, WindowsLayoutUsesCrlf) {
    const test::TempHome home;
    const test::LayoutGuard layout(StateFileLayout::Windows);
    _save_local_roles({});
    const std::string text = roles_text(home);
    EXPECT_TRUE(text.starts_with("{\r\n  \"roles\": [],\r\n  \"updated_at\": ")) << text;
    // Nothing follows the closing brace, not even a line break.
    EXPECT_TRUE(text.ends_with("\r\n}"));
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

}  // namespace
}  // namespace hintwell
