// The stand-in's own behaviour: the defaults the later suites build on, its
// scripting, a prompt stop, and the executable.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/routes.h"
#include "client_fixture.h"

#if !defined(_WIN32)
#include "support/child_process.h"
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hintwell::test {
namespace {

using nlohmann::json;

TEST_F(ClientTest, StandInSignsInAndKeepsAccountState) {
    try {
        // This client carries no token, since signing in is what yields one. ADD_FAILURE is
        // reached only when the call returns, so a wrong code that is accepted fails the test
        // instead of slipping past the catch block. The refusals further down are guarded the same
        // way.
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
    // Fatal, unlike the checks around it: the next line reads element 0, which an empty list does
    // not have.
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

    // Three saves in a row each send a different setting: the prompt, then the targets, then the
    // roles storage. A field left out must keep its stored value, so the answer to the third save
    // has to show all three changes together. If a missing field were taken as a reset, the custom
    // prompt would be gone by then.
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
    // The reset must undo the custom prompt saved above: the flag goes back to false and the
    // prompt equals the default again. Without that earlier save these two checks would hold even
    // if the reset did nothing.
    settings = read_settings_answer(
        ServiceClient(base, token)
            .save_hintwell_settings({.output_mode = "no_memory", .reset_prompt = true}),
        "");
    EXPECT_FALSE(settings.is_custom_prompt);
    EXPECT_EQ(settings.system_prompt, settings.default_prompt);

    try {
        // A mode the service does not know is refused with 422, so the client must pass the value
        // on unchanged for this status to come back.
        ServiceClient(base, token).save_hintwell_settings({.output_mode = "fastest"});
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 422);
    }
    EXPECT_NO_THROW(ServiceClient(base, token).clear_hintwell_dialog());
}

TEST_F(ClientTest, StandInKeepsOwnRoles) {
    // The title is sent with blanks around it and must be stored without them. The answer carries
    // both the new role and the whole list, so the test can check the count without another
    // request.
    const auto created =
        read_role_answer(ServiceClient(base, token).create_hintwell_role("  Аналитик  ", "SQL"));
    ASSERT_TRUE(created.role.has_value());
    EXPECT_EQ((*created.role)["title"], "Аналитик");
    EXPECT_EQ(created.roles.custom.size(), 1u);
    const std::string id = created.role_id;
    // The id goes into the path of the update and delete calls below, so the test cannot go on
    // without one.
    ASSERT_FALSE(id.empty());

    // Only the title is sent. The prompt must stay "SQL", which shows that an update changes the
    // given fields and does not replace the whole role.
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
    // The role was deleted just above, so a second delete of the same id finds nothing and must
    // answer 404 rather than succeed again.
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

    // The role made earlier has been deleted, so all five of these fit only if the deletion freed
    // its place. The limit is five: the sixth create is refused with 400.
    for (int i = 0; i < 5; ++i)
        ServiceClient(base, token).create_hintwell_role("Роль " + std::to_string(i));
    try {
        ServiceClient(base, token).create_hintwell_role("Шестая");
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 400);
    }
    // Asks the server itself, not an answer, to show that the refused sixth role was not stored
    // all the same.
    EXPECT_EQ(server.own_roles().size(), 5u);
}

TEST_F(ClientTest, StandInQueuedAnswersComeFirstThenTheRoute) {
    // Queued answers are used up one per request in the order they were added: the first call gets
    // the 503, the second the chat_id of 1, and the third falls through to the built-in account
    // answer.
    server.queue_route("GET", routes::AUTH_ME, Response::text("down", 503));
    server.queue_route("GET", routes::AUTH_ME, Response::json(json{{"chat_id", 1}}));
    EXPECT_EQ(failure_kind([&] { ServiceClient(base, token).fetch_auth_me(); }),
              ErrorKind::Refused);
    EXPECT_EQ(ServiceClient(base, token).fetch_auth_me()["chat_id"], 1);
    EXPECT_EQ(ServiceClient(base, token).fetch_auth_me()["chat_id"],
              server.options().chat_id);  // back to default
    // A handler computes its answer from the recorded request. For the token "x" the header is
    // "Bearer x", 7 + 1 = 8 characters. That token is not the server's, so the handler's answer
    // comes in place of the usual token check.
    server.set_handler("GET", routes::AUTH_ME, [](const standin::RecordedRequest& r) {
        return Response::json(json{{"chat_id", r.header("Authorization").size()}});
    });
    EXPECT_EQ(ServiceClient(base, "x").fetch_auth_me()["chat_id"], 8);
}

// The fault plan of long runs: the same seed fails the same requests, the
// rates hold, the one-off faults happen once, and each answer is logged.
TEST(StandinServerTest, FaultPlanIsRepeatableAndLogged) {
    // The name is built from the variable's own address while the variable is still being
    // initialised. That is allowed because only the address is taken; its value must not be read
    // here.
    const std::string log_path =
        (std::filesystem::temp_directory_path() /
         ("standin-requests-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
          "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&log_path)) + ".jsonl"))
            .string();
    // The counts below are exact, so lines left behind by an earlier run must not be in the file.
    std::filesystem::remove(log_path);
    const auto run = [&](const std::string& request_log) {
        standin::Options options = fast_options();
        // Each upload here lasts one second, so 200 of them cost far less than this. The balance
        // cannot run out by itself, which leaves the planned fault as the one source of a 402.
        options.credits = 1e6;
        options.numbered_transcripts = true;
        options.request_log = request_log;
        options.keep_uploads = false;
        // The two "at" positions count transcriptions from 1: 5 shows up as statuses[4] and 9 as
        // statuses[8].
        options.faults = standin::FaultPlan{.seed = 7,
                                            .stt_error = 0.1,
                                            .stream_cut = 0.2,
                                            .stream_slow = 0.0,
                                            .slow_for = milliseconds{0},
                                            .no_credits_at = 5,
                                            .sign_out_at = 9};
        StandinServer server(options);
        const std::string token = server.options().token;
        std::vector<int> statuses;  // 200 or the refusal's status, per transcription
        std::vector<std::string> hints;
        for (int i = 0; i < 200; ++i) {
            try {
                const auto text =
                    read_transcription(
                        ServiceClient(server.url(), token).transcribe_hintwell(wav_bytes(16000)))
                        .text;
                statuses.push_back(200);
                // Questions are asked only in the first 20 rounds and only after a transcription
                // that worked. Rounds 4 and 8 are always refused, so hints holds 18 entries at the
                // most, fewer when a random error falls among them.
                if (i < 20) {
                    // A cut stream is caught here, inside the outer try. If it reached the outer
                    // handler, the same round would add a second status and shift every index
                    // after it.
                    try {
                        hints.push_back(
                            ServiceClient(server.url(), token).stream_hintwell(text, "s"));
                    } catch (const HintwellApiError&) {
                        hints.push_back("cut");
                    }
                }
            } catch (const HintwellApiError& error) {
                // A failure without a status is kept as -1. It falls into none of the counted
                // groups but still takes its place, so index and request number stay in step.
                statuses.push_back(error.code.value_or(-1));
                if (error.code == 401) {
                    // Revoked for every call until the next sign-in.
                    EXPECT_EQ(
                        failure_kind([&] { ServiceClient(server.url(), token).fetch_auth_me(); }),
                        ErrorKind::Refused);
                    // The new token is not read, because signing in makes the same token valid
                    // again. Without this call the rounds after the ninth would go on failing with
                    // 401, and the count of exactly two such refusals would not hold.
                    ServiceClient(server.url()).verify_auth_code(server.options().code);
                }
            }
        }
        return std::pair{statuses, hints};
    };
    const auto [statuses, hints] = run(log_path);
    // Each run builds its own server, so the plan starts over from its first request. Only the
    // transcription statuses are compared between the two runs, not the hints.
    EXPECT_EQ(run("").first, statuses) << "the same seed fails the same transcriptions";

    EXPECT_EQ(statuses[4], 402);
    // The sixth request may still draw a random server error, so either a success or a 5xx is
    // accepted; another 402 is not.
    EXPECT_EQ(statuses[5] == 200 || statuses[5] >= 500, true) << "credits come back";
    EXPECT_EQ(statuses[8], 401);
    const auto count = [&](auto pred) {
        return std::count_if(statuses.begin(), statuses.end(), pred);
    };
    EXPECT_EQ(count([](int s) { return s == 401 || s == 402; }), 2);
    const auto server_errors = count([](int s) { return s >= 500; });
    // A rate of 0.1 over 200 requests gives about 20 errors. The bounds are wide because the exact
    // number depends on the sequence the seed produces.
    EXPECT_GE(server_errors, 8);
    EXPECT_LE(server_errors, 35);
    const auto cut = std::count(hints.begin(), hints.end(), std::string("cut"));
    EXPECT_GE(cut, 1);
    EXPECT_LT(cut, static_cast<long>(hints.size()));
    for (const auto& hint : hints) {
        if (hint != "cut") {
            EXPECT_NE(hint.find("Ответ на №"), std::string::npos) << hint;
        }
    }

    // One line per answer, with the fault and the numbers that match answers to questions.
    std::map<std::string, int> faults;
    int transcriptions = 0;
    int streams = 0;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) {
        const json entry = json::parse(line);
        // A name not seen before starts at 0, so a fault that was never logged fails the exact
        // counts below instead of being missed. at() throws when a line lacks the field.
        ++faults[entry.at("fault").get<std::string>()];
        if (entry.at("path") == routes::TRANSCRIBE) {
            ++transcriptions;
            // 16000 samples at 16 kHz make 1.0 s. This is checked before the status, so refused
            // uploads must be logged with their length too.
            EXPECT_EQ(entry.at("wav_seconds"), 1.0);
            if (entry.at("status") == 200) {
                EXPECT_EQ(entry.at("transcript").get<std::string>(),
                          fast_options().transcript + " №" +
                              std::to_string(entry.at("number").get<int>()));
            }
        } else if (entry.at("path") == routes::STREAM) {
            ++streams;
            EXPECT_TRUE(entry.contains("question"));
        }
    }
    // Refused transcriptions and cut streams are counted as well: the log has a line for each
    // request, not just for the ones that worked.
    EXPECT_EQ(transcriptions, 200);
    EXPECT_EQ(streams, static_cast<int>(hints.size()));
    EXPECT_EQ(faults["no_credits"], 1);
    EXPECT_EQ(faults["signed_out"], 1);
    EXPECT_EQ(faults["stt_error"], server_errors);
    EXPECT_EQ(faults["stream_cut"], cut);
    in.close();  // Windows removes no file that is open
    std::filesystem::remove(log_path);
}

TEST(StandinServerTest, StopsPromptlyWhileAnswersAreStalled) {
    StandinServer server;
    // The two routes stall at different points: this one before any answer, the stream after its
    // first piece, since a piece's delay runs before it is sent. Stopping has to break off both
    // kinds of wait.
    server.set_route("GET", routes::MODELS, Response::stalled(std::chrono::hours(1)));
    server.set_route(
        "POST", routes::STREAM,
        Response::sse({{"data: {}\n", milliseconds{0}}, {"x", std::chrono::hours(1)}}));
    const std::string base = server.url();
    const std::string token = server.options().token;
    auto stalled = std::async(std::launch::async, [&] {
        try {
            // The client would wait ten minutes and the server an hour, so neither ends on its own
            // within the test. The broken connection is expected to throw, and that exception is
            // dropped.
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
    // Both requests must have arrived before the stop; otherwise it would be tried on an idle
    // server and prove nothing.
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
    // 16000 samples of two bytes are 32000 data bytes, of which 8000 are kept after the 44-byte
    // header. That is 4000 samples, or 0.25 s at 16 kHz: the length comes from the data present,
    // not from the header.
    std::string truncated = wav_bytes(16000);
    truncated.resize(44 + 8000);  // the header claims more than is there
    EXPECT_EQ(standin::wav_duration_seconds(truncated), 0.25);
}

#if !defined(_WIN32)
// The address the stand-in executable prints first; empty when it printed
// none. (In a process of its own, what it keeps, its request log, is not in
// this process's heap.)
std::string standin_url(ChildProcess& standin) {
    // Polls every 10 ms for about ten seconds at the most, and gives up early once the child has
    // ended, so a failed start does not use up the whole wait.
    for (int i = 0; i < 1000 && standin.alive(); ++i) {
        const std::vector<std::string> lines = standin.out_lines();
        if (!lines.empty())
            return lines.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// The executable prints its URL first, then serves until it is told to stop.
// (POSIX process control: the Windows build runs the stand-in in-process only.)
TEST(StandinExecutable, ServesUntilTerminated) {
    ChildProcess standin({HINTWELL_STANDIN_EXE, "--code", "246810", "--transcript",
                          "Кем вы видите себя?", "--drip-ms", "1", "--quiet"});
    const std::string url = standin_url(standin);
    // rfind with position 0 tests for a prefix. An empty address gives npos and fails here too.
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
        // Catching here lets the test go on to stop the child and check its exit code even when a
        // call failed.
        ADD_FAILURE() << error.what();
    }

    standin.stop();
    EXPECT_EQ(standin.exit_code(), 0);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Each utterance is uploaded from a thread of its own. Nothing of such a
// thread may stay behind in the heap (curl's MIME boundary once came from
// GnuTLS's generator, which keeps a state for every thread that asks until
// the process ends, and those scattered blocks kept the heap's pages).
TEST(StandinExecutable, UploadsFromThreadsOfTheirOwnLeaveNothingInTheHeap) {
    ChildProcess standin({HINTWELL_STANDIN_EXE, "--drip-ms", "0", "--credits", "1e9", "--quiet"});
    const std::string url = standin_url(standin);
    ASSERT_FALSE(url.empty());
    const std::string token =
        read_verify_answer(ServiceClient(url).verify_auth_code("123456")).token;
    ServiceClient client(url, token);
    const std::string wav = wav_bytes(16000);
    const auto upload_on_a_thread = [&] {
        // Joining at once means one upload at a time, and that each thread has ended, with its
        // thread-local data released, before memory is measured. The exception has to be caught
        // inside the thread, since one that escaped it would end the process.
        std::thread([&] {
            try {
                client.transcribe_hintwell(wav);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }).join();
    };
    const auto in_use = [] {
        const struct mallinfo2 info = mallinfo2();
        // glibc counts blocks it maps separately in hblkhd, not in uordblks, so both are needed.
        // The sum becomes a double because the heap may also shrink, and an unsigned difference
        // would then wrap to a huge number.
        return static_cast<double>(info.uordblks + info.hblkhd);
    };
    for (int i = 0; i < 5; ++i)  // the library, the kept connection, thread stacks
        upload_on_a_thread();
    const double before = in_use();
    constexpr int kUploads = 100;
    for (int i = 0; i < kUploads; ++i)
        upload_on_a_thread();
    // The bound allows a little one-off growth, under 3200 bytes over 100 uploads. On 64-bit glibc
    // the smallest block takes 32 bytes, so even one such block left by each thread reaches the
    // bound and fails.
    EXPECT_LT((in_use() - before) / kUploads, 32.0) << "bytes kept per upload";
}
#endif
#endif

}  // namespace
}  // namespace hintwell::test
