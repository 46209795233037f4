// The stand-in's own behaviour: the defaults the later suites build on, its
// scripting, a prompt stop, and the executable.
#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "client/routes.h"
#include "client_fixture.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace hintwell::test {
namespace {

using nlohmann::json;

TEST_F(ClientTest, StandInSignsInAndKeepsAccountState) {
    try {
        ServiceClient(base).verify_auth_code("654321");
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 401);
        EXPECT_STREQ(error.what(), "Неверный или просроченный код");
    }
    const auto signed_in = read_verify_answer(ServiceClient(base).verify_auth_code("123 456"));
    EXPECT_EQ(signed_in.token, token);
    EXPECT_EQ(signed_in.chat_id, json(server.options().chat_id));

    const auto me = read_account_answer(ServiceClient(base, signed_in.token).fetch_auth_me());
    EXPECT_EQ(me.remaining_tokens, json(server.options().credits));
    try {
        ServiceClient(base, "stale-token").fetch_auth_me();
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 401);  // the window reads this as an expired session
    }

    const auto models = read_models_answer(ServiceClient(base, token).fetch_hintwell_models());
    ASSERT_FALSE(models.models.empty());
    EXPECT_EQ(models.models[0].label, "GPT-5.4 (openai)");
    EXPECT_EQ(models.preferred_model_key, "gpt_54");

    auto settings =
        read_settings_answer(ServiceClient(base, token).fetch_hintwell_settings(), "builtin");
    EXPECT_EQ(settings.modes.size(), 3u);
    EXPECT_EQ(settings.output_mode, "replace_memory");
    EXPECT_FALSE(settings.is_custom_prompt);
    EXPECT_EQ(settings.system_prompt, settings.default_prompt);
    EXPECT_EQ(settings.prompt_max_len, 8000);
    EXPECT_EQ(settings.targets, (DeliveryTargets{true, true, true}));
    EXPECT_EQ(settings.roles_storage, "desktop");
    EXPECT_TRUE(settings.roles.new_role_default_prompt.has_value());

    ServiceClient(base, token)
        .save_hintwell_settings({.output_mode = "no_memory", .system_prompt = "Свой промпт"});
    ServiceClient(base, token)
        .save_hintwell_settings(
            {.output_mode = "no_memory", .targets = DeliveryTargets{true, false, true}});
    settings = read_settings_answer(
        ServiceClient(base, token)
            .save_hintwell_settings({.output_mode = "no_memory", .roles_storage = "api"}),
        "");
    EXPECT_EQ(settings.output_mode, "no_memory");
    EXPECT_TRUE(settings.is_custom_prompt);
    EXPECT_EQ(settings.system_prompt, "Свой промпт");
    EXPECT_EQ(settings.targets, (DeliveryTargets{true, false, true}));
    EXPECT_EQ(settings.roles_storage, "api");
    settings = read_settings_answer(
        ServiceClient(base, token)
            .save_hintwell_settings({.output_mode = "no_memory", .reset_prompt = true}),
        "");
    EXPECT_FALSE(settings.is_custom_prompt);
    EXPECT_EQ(settings.system_prompt, settings.default_prompt);

    try {
        ServiceClient(base, token).save_hintwell_settings({.output_mode = "fastest"});
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 422);
    }
    EXPECT_NO_THROW(ServiceClient(base, token).clear_hintwell_dialog());
}

TEST_F(ClientTest, StandInKeepsOwnRoles) {
    const auto created =
        read_role_answer(ServiceClient(base, token).create_hintwell_role("  Аналитик  ", "SQL"));
    ASSERT_TRUE(created.role.has_value());
    EXPECT_EQ((*created.role)["title"], "Аналитик");
    EXPECT_EQ(created.roles.custom.size(), 1u);
    const std::string id = created.role_id;
    ASSERT_FALSE(id.empty());

    const auto updated =
        read_role_answer(ServiceClient(base, token).update_hintwell_role(id, "Data analyst"));
    ASSERT_EQ(updated.roles.custom.size(), 1u);
    EXPECT_EQ(updated.roles.custom[0]["title"], "Data analyst");
    EXPECT_EQ(updated.roles.custom[0]["prompt"], "SQL");

    const auto listed =
        read_roles_block(ServiceClient(base, token).fetch_hintwell_roles()["roles"]);
    EXPECT_EQ(listed.custom.size(), 1u);
    EXPECT_TRUE(
        read_role_answer(ServiceClient(base, token).delete_hintwell_role(id)).roles.custom.empty());
    try {
        ServiceClient(base, token).delete_hintwell_role(id);
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 404);
    }
    // An id that is not one segment never reaches another route.
    EXPECT_EQ(
        failure_kind([&] { ServiceClient(base, token).update_hintwell_role("../settings", "x"); }),
        ErrorKind::Refused);

    for (int i = 0; i < 5; ++i)
        ServiceClient(base, token).create_hintwell_role("Роль " + std::to_string(i));
    try {
        ServiceClient(base, token).create_hintwell_role("Шестая");
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 400);
    }
    EXPECT_EQ(server.own_roles().size(), 5u);
}

TEST_F(ClientTest, StandInQueuedAnswersComeFirstThenTheRoute) {
    server.queue_route("GET", routes::AUTH_ME, Response::text("down", 503));
    server.queue_route("GET", routes::AUTH_ME, Response::json(json{{"chat_id", 1}}));
    EXPECT_EQ(failure_kind([&] { ServiceClient(base, token).fetch_auth_me(); }),
              ErrorKind::Refused);
    EXPECT_EQ(ServiceClient(base, token).fetch_auth_me()["chat_id"], 1);
    EXPECT_EQ(ServiceClient(base, token).fetch_auth_me()["chat_id"],
              server.options().chat_id);  // back to default
    server.set_handler("GET", routes::AUTH_ME, [](const standin::RecordedRequest& r) {
        return Response::json(json{{"chat_id", r.header("Authorization").size()}});
    });
    EXPECT_EQ(ServiceClient(base, "x").fetch_auth_me()["chat_id"], 8);
}

TEST(StandinServerTest, StopsPromptlyWhileAnswersAreStalled) {
    StandinServer server;
    server.set_route("GET", routes::MODELS, Response::stalled(std::chrono::hours(1)));
    server.set_route(
        "POST", routes::STREAM,
        Response::sse({{"data: {}\n", milliseconds{0}}, {"x", std::chrono::hours(1)}}));
    const std::string base = server.url();
    const std::string token = server.options().token;
    auto stalled = std::async(std::launch::async, [&] {
        try {
            ServiceClient(base, token).fetch_hintwell_models(std::chrono::minutes(10));
        } catch (const std::exception&) {
        }
    });
    auto streaming = std::async(std::launch::async, [&] {
        try {
            ServiceClient(base, token)
                .stream_hintwell("q", "s", std::nullopt, std::nullopt, {}, {}, {},
                                 std::chrono::minutes(10));
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(server.wait_for_request(routes::MODELS, std::chrono::seconds(10)));
    ASSERT_TRUE(server.wait_for_request(routes::STREAM, std::chrono::seconds(10)));
    server.stop();  // a hang here fails the test by its time-out
    stalled.get();
    streaming.get();
}

TEST(StandinServerTest, WavDuration) {
    EXPECT_EQ(standin::wav_duration_seconds(wav_bytes(8000, 16000)), 0.5);
    EXPECT_EQ(standin::wav_duration_seconds(wav_bytes(44100, 44100)), 1.0);
    EXPECT_FALSE(standin::wav_duration_seconds("RIFF....WAVE").has_value());
    EXPECT_FALSE(standin::wav_duration_seconds("not a wav file at all").has_value());
    std::string truncated = wav_bytes(16000);
    truncated.resize(44 + 8000);  // the header claims more than is there
    EXPECT_EQ(standin::wav_duration_seconds(truncated), 0.25);
}

#if !defined(_WIN32)
// The executable prints its URL first, then serves until it is told to stop.
// (POSIX process control: the Windows build runs the stand-in in-process only.)
TEST(StandinExecutable, ServesUntilTerminated) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string exe = HINTWELL_STANDIN_EXE;
    std::vector<std::string> args = {
        exe,         "--code", "246810", "--transcript", "Кем вы видите себя?",
        "--drip-ms", "1",      "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    FILE* stream = fdopen(out[0], "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    std::string url = line;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r'))
        url.pop_back();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    try {
        const std::string got =
            read_verify_answer(ServiceClient(url).verify_auth_code("246810")).token;
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(
            read_transcription(ServiceClient(url, got).transcribe_hintwell(wav_bytes(16000))).text,
            "Кем вы видите себя?");
        EXPECT_EQ(ServiceClient(url, got).stream_hintwell("q", "s"), standin::default_hint_text());
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    fclose(stream);
}
#endif

}  // namespace
}  // namespace hintwell::test
