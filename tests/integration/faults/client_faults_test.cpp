// The fault matrix at the client: every endpoint the program calls against
// every way its answer can go wrong, and exactly what the caller gets back.
// One row per (endpoint, fault); each prints itself as "MATRIX | endpoint |
// fault | outcome" so the matrix can be read off a verbose run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/api_client.h"
#include "client/routes.h"
#include "common/utf8.h"
#include "fault_table.h"
#include "integration/client/client_fixture.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using namespace faults;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- what a call gave its caller --------------------------------------------

enum class Kind { ok, api, decode, transport };

// The words go both into the matrix line and into the assertion on the kind, so a failed row reads
// "refused" against "returns" rather than two bare numbers.
const char* kind_name(Kind k) {
    switch (k) {
        case Kind::ok:
            return "returns";
        case Kind::api:
            return "refused";
        case Kind::decode:
            return "bad answer";
        case Kind::transport:
            return "transport error";
    }
    return "?";
}

// Two writers fill this. The endpoint's call writes value, text, deltas and dones; run() adds the
// error fields only when the call throws. What a stream delivered before it broke therefore
// survives next to the error.
struct Outcome {
    Kind kind = Kind::ok;
    std::string message;
    std::optional<int> code;
    std::optional<ErrorKind> error_kind;
    json value;                       // the decoded answer of a JSON call
    std::string text;                 // the full answer of a stream
    std::vector<std::string> deltas;  // what on_delta got
    int dones = 0;
    // Measured whether the call returned or threw; the stall check relies on it.
    double seconds = 0.0;
};

// ---- the rows: the endpoints -------------------------------------------------

enum class Family { hintwell, auth, logout, transcription, stream };

using Call = std::function<void(Outcome&, const std::string& base, const std::string& token,
                                Seconds timeout)>;

struct Endpoint {
    // Becomes part of the test name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* id;
    const char* title;
    const char* method;
    const char* path;
    Family family;
    ordered_json success;  // a good answer, which the 200 faults build on
    Call call;
};

// Built on first use and then shared, so references into it stay good for the whole run. The order
// matters: the tests at the end pick rows by position, 0 for the model list and 8 for the account
// call. Add new rows at the end or adjust those indexes.
const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> rows = {
        {"Models",
         "models",
         "GET",
         routes::MODELS,
         Family::hintwell,
         {{"models", {{{"key", "gpt_54"}, {"display_name", "GPT-5.4"}}}},
          {"preferred_model_key", "gpt_54"}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             // Each call builds its own ServiceClient, here and in the other rows, so no client
             // object is carried from one fault to the next.
             o.value = ServiceClient(b, t).fetch_hintwell_models(s);
         }},
        {"SettingsFetch",
         "settings fetch",
         "GET",
         routes::SETTINGS,
         Family::hintwell,
         {{"output_mode", "no_memory"}, {"prompt_max_len", 9000}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).fetch_hintwell_settings(s);
         }},
        {"SettingsSave",
         "settings save",
         "PUT",
         routes::SETTINGS,
         Family::hintwell,
         {{"system_prompt", "Мой промпт"}, {"default_prompt", "По умолчанию"}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).save_hintwell_settings({.output_mode = "no_memory"}, s);
         }},
        {"RoleCreate",
         "role create",
         "POST",
         routes::ROLES,
         Family::hintwell,
         {{"role", {{"id", "custom:1"}, {"title", "QA"}}}, {"roles", {{"custom", json::array()}}}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).create_hintwell_role("QA", "Тестировщик", s);
         }},
        {"RoleUpdate",
         "role update",
         "PUT",
         "/api/hintwell/roles/r1",
         Family::hintwell,
         {{"roles", {{"custom", json::array()}}}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             // The id passed here must match the one spelled out in the path above, since the
             // route and the request count are keyed by that literal path.
             o.value = ServiceClient(b, t).update_hintwell_role("r1", "QA", "Тестировщик", s);
         }},
        {"RoleDelete",
         "role delete",
         "DELETE",
         "/api/hintwell/roles/r1",
         Family::hintwell,
         {{"roles", {{"custom", json::array()}}}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).delete_hintwell_role("r1", s);
         }},
        {"DialogClear",
         "dialog clear",
         "POST",
         routes::CLEAR,
         Family::hintwell,
         {{"ok", true}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).clear_hintwell_dialog(s);
         }},
        {"AuthVerify",
         "auth verify",
         "POST",
         routes::AUTH_VERIFY,
         Family::auth,
         {{"token", "t-1"}, {"chat_id", 7}},
         [](Outcome& o, auto& b, auto&, Seconds s) {
             // Signing in happens before there is a token, so the client is built from the base
             // address alone and the token argument is left unnamed.
             o.value = ServiceClient(b).verify_auth_code("123 456", s);
         }},
        {"AuthMe",
         "auth me",
         "GET",
         routes::AUTH_ME,
         Family::auth,
         {{"chat_id", 7}, {"remaining_tokens", 12.5}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).fetch_auth_me(s);
         }},
        {"Logout",
         "logout",
         "POST",
         routes::AUTH_LOGOUT,
         Family::logout,
         {{"ok", true}},
         [](Outcome&, auto& b, auto& t, Seconds s) { ServiceClient(b, t).logout_auth(s); }},
        {"Transcription",
         "transcription",
         "POST",
         routes::TRANSCRIBE,
         Family::transcription,
         {{"text", "Привет"}, {"charged_credits", 1}, {"duration_seconds", 1.0}},
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             o.value = ServiceClient(b, t).transcribe_hintwell(wav_bytes(16000), "ru", s);
         }},
        {"HintStream", "hint stream", "POST", routes::STREAM, Family::stream,
         ordered_json::object(),
         [](Outcome& o, auto& b, auto& t, Seconds s) {
             // The text is assigned only if the call returns, while the callbacks write into the
             // outcome as they fire. After a broken stream the text is empty but the deltas tell
             // what the caller had seen.
             o.text = ServiceClient(b, t).stream_hintwell(
                 "Расскажите о себе", "5f0c8d7e-3f43-4c55-9d55-1b2f3a4b5c6d", "gpt_54",
                 std::nullopt, [&o](const std::string& so_far) { o.deltas.push_back(so_far); },
                 [&o](const json&) { ++o.dones; }, {}, s);
         }},
    };
    return rows;
}

// Turns a call that may throw into a plain record to compare. Only HintwellApiError is caught;
// another exception type escapes and fails the test, since callers are promised that one type.
Outcome run(const Endpoint& e, const std::string& base, const std::string& token, Seconds timeout) {
    Outcome out;
    const auto start = Clock::now();
    try {
        e.call(out, base, token, timeout);
    } catch (const HintwellApiError& error) {
        // A refusal is asked about first, and only the rest is split by error kind. Whatever is
        // neither a refusal nor a bad answer counts as a transport error.
        out.kind = error.refused()                      ? Kind::api
                   : error.kind == ErrorKind::BadAnswer ? Kind::decode
                                                        : Kind::transport;
        out.message = error.what();
        out.code = error.code;
        out.error_kind = error.kind;
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// ---- what each row must give: the error tables, by family ---------------------

struct Expect {
    // The default is a normal return, which is why returns() can hand back an empty value.
    Kind kind = Kind::ok;
    std::string message;  // exact, for a HintwellApiError
    std::optional<int> code;
    std::optional<ErrorKind> error_kind;  // absent: any

    static Expect returns() { return {}; }
    static Expect api(std::string message, int code) {
        Expect e;
        e.kind = Kind::api;
        e.message = std::move(message);
        e.code = code;
        return e;
    }
    // No message is set, because the test asks only that a decode error says something.
    static Expect decode() {
        Expect e;
        e.kind = Kind::decode;
        return e;
    }
    // Without an argument the exact error kind is left open and the test does not compare it.
    static Expect transport(std::optional<ErrorKind> error_kind = std::nullopt) {
        Expect e;
        e.kind = Kind::transport;
        e.error_kind = error_kind;
        return e;
    }
};

// The order of the checks is the rule: sign-out overrides every fault, a failed status comes next,
// and only answers with status 200 depend on the fault itself.
Expect expected(const Endpoint& e, Fault f, const std::string& redirect_to) {
    // Sign-out never fails, whatever the service does.
    if (e.family == Family::logout)
        return Expect::returns();
    // This covers 204 and 302 too: a JSON or stream caller needs a 200 with a body, so even an
    // empty success status is a refusal.
    if (is_status_fault(f)) {
        const int status = fault_status(f);
        switch (e.family) {
            case Family::auth:
                // A 402 here gives just the detail text, with code 402 beside it.
                return Expect::api(detail_text(f, redirect_to), status);
            case Family::transcription:
                // A 402 here also names the amounts, 3 needed and 1 left; other statuses get "STT
                // " in front of the common HTTP text.
                return Expect::api(stt_message(f, redirect_to), status);
            default:
                // Covers the JSON endpoints and the stream. The body follows the colon even when
                // empty, so a 204 gives "HTTP 204: " with its trailing space.
                return Expect::api(http_message(f, redirect_to), status);
        }
    }
    switch (f) {
        // A stream drops bad lines and goes on; a JSON answer fails to decode.
        case Fault::malformed_json:
        case Fault::wrong_shape:
            return e.family == Family::stream ? Expect::returns() : Expect::decode();
        // A stream's line may not pass 1 MiB; a JSON answer may be 16 MiB.
        case Fault::big_body:
            // The padding is 10 MiB, 10485760 bytes, which falls between the two limits and so
            // splits the families.
            return e.family == Family::stream ? Expect::decode() : Expect::returns();
        case Fault::stall:
            return Expect::transport(ErrorKind::TimedOut);
        case Fault::reset:
            return Expect::transport();
        default:
            // Bad UTF-8 under a 200 lands here: the bytes are replaced and the call still returns.
            return Expect::returns();
    }
}

// Builds the last column of the matrix line. It is for reading only; the assertions compare the
// full outcome.
std::string describe(const Outcome& o) {
    std::string text = kind_name(o.kind);
    if (o.kind == Kind::ok) {
        // JSON calls leave both fields empty and print only the kind. A stream that showed pieces
        // but ended with no text still prints its empty quotes.
        if (!o.text.empty() || !o.deltas.empty())
            text += " \"" + utf8_cut(o.text, 40) + "\"";
        return text;
    }
    // The ellipsis appears only when something was cut: a message of exactly 60 is printed whole.
    text += " \"" + utf8_cut(o.message, 60) + (utf8_length(o.message) > 60 ? "…" : "") + "\"";
    if (o.code)
        text += ", code " + std::to_string(*o.code);
    return text;
}

// ---- the matrix --------------------------------------------------------------

using Row = std::tuple<std::size_t, Fault>;

// The framework makes a new fixture for each row, so each starts with its own server and a request
// count of zero.
class ClientFault : public ::testing::TestWithParam<Row> {
  protected:
    // Must stay first: members are initialised in declaration order, and the address and token
    // below are read from the running server.
    StandinServer server{fast_options()};
    std::string base = server.url();
    std::string token = server.options().token;
};

TEST_P(ClientFault, CallerGetsWhatTheErrorTableSays) {
    const auto [index, fault] = GetParam();
    const Endpoint& e = endpoints()[index];

    // A 302 points at a second service that must never hear from the client.
    std::optional<StandinServer> trap;
    // Stays empty for all faults but the 302, whose answers and expected texts both quote it.
    std::string redirect_to;
    if (fault == Fault::http302) {
        trap.emplace();
        // The trap address keeps the endpoint's path, so a client that followed the redirect would
        // send it the same request.
        redirect_to = trap->url() + e.path;
    }
    // The wrong shape and the bad bytes keep their defaults: an array where an object is due, and
    // the good answer with a "note" member added.
    JsonFaultAnswers answers;
    answers.success = e.success;
    answers.redirect_to = redirect_to;
    server.set_route(e.method, e.path,
                     e.family == Family::stream ? stream_fault_answer(fault, redirect_to)
                                                : json_fault_answer(fault, answers));

    // Must exist before the call, or the lines the call logs would be missed.
    LogCapture log;
    // A stalled answer waits an hour, so half a second is enough to prove the time-out. The other
    // rows get ten seconds, which leaves room to move 10 MiB bodies.
    const Seconds timeout = fault == Fault::stall ? Seconds(0.5) : Seconds(10.0);
    const Outcome got = run(e, base, token, timeout);
    const Expect want = expected(e, fault, redirect_to);
    // Printed before the first assertion, so a failing row still shows up in the matrix.
    std::cout << "MATRIX | " << e.title << " | " << fault_title(fault) << " | " << describe(got)
              << std::endl;

    // Stops the row on a mismatch, since the checks below assume the kind is right. One side is a
    // std::string so that the text is compared and not two pointers.
    ASSERT_EQ(kind_name(got.kind), std::string(kind_name(want.kind))) << got.message;
    // Error texts quote the body, so this catches bad bytes passed through as well as an excerpt
    // cut in the middle of a two-byte letter.
    EXPECT_TRUE(utf8_is_valid(got.message));
    switch (want.kind) {
        case Kind::api:
            EXPECT_EQ(got.message, want.message);
            EXPECT_EQ(got.code, want.code);
            break;
        case Kind::decode:
            EXPECT_FALSE(got.message.empty());
            break;
        case Kind::transport:
            EXPECT_FALSE(got.message.empty());
            if (want.error_kind) {
                EXPECT_EQ(got.error_kind, want.error_kind) << got.message;
            }
            break;
        case Kind::ok:
            break;
    }

    // The request went out once, and a redirect was not followed.
    EXPECT_EQ(server.requests(e.path).size(), 1u);
    if (trap) {
        EXPECT_EQ(trap->hit_count(), 0u);
    }

    // A stall ends with the short time-out, not the service.
    if (fault == Fault::stall) {
        // Well above the half-second limit to tolerate a slow machine, yet far below the hour the
        // service would take.
        EXPECT_LT(got.seconds, 8.0);
    }

    if (e.family == Family::logout) {
        // Only a failed exchange is logged; a refusal is not even looked at.
        const bool failed = fault == Fault::stall || fault == Fault::reset;
        // Compared in both directions: the line must be there after a stall or reset and must be
        // absent after a mere refusal.
        EXPECT_EQ(log.contains("logout request failed"), failed) << log.text();
        EXPECT_FALSE(log.contains(token));
        return;
    }

    if (e.family == Family::stream) {
        if (is_status_fault(fault)) {
            EXPECT_TRUE(got.deltas.empty()) << "no callback after a failed status";
            EXPECT_EQ(got.dones, 0);
        } else if (got.kind == Kind::ok) {
            // For malformed JSON this is "Раз, два": the pieces on both sides of the bad line are
            // joined and the line itself is lost.
            EXPECT_EQ(got.text, stream_result(fault));
            EXPECT_EQ(got.dones, 1);
            if (fault == Fault::malformed_json) {
                EXPECT_TRUE(log.contains("bad SSE json: {\"type\":\"delta\",\"text\":"))
                    << log.text();
            }
        } else if (fault == Fault::big_body) {
            // The over-long line ends it; what came before it had been shown.
            EXPECT_EQ(got.message, SSE_LINE_TOO_LONG_MESSAGE);
            // Exactly one piece: the over-long line must add nothing, and the stream must not
            // resume after it.
            EXPECT_EQ(got.deltas, std::vector<std::string>{stream_result(fault)});
        } else {
            // Cut off or stalled after the first piece: the caller had seen it.
            ASSERT_FALSE(got.deltas.empty());
            // Only stall and reset get here. The first piece is the one compared, since it was
            // sent whole before the break.
            EXPECT_EQ(got.deltas.front(), STREAM_PART);
        }
        return;
    }

    if (got.kind == Kind::ok) {
        // The round trip through text turns the ordered object into the plain json type that the
        // client returns, so member order plays no part in the comparison.
        const json success = json::parse(e.success.dump());
        // Walks the members of the good answer only, so extra ones such as "padding" or "note" do
        // not fail it.
        for (const auto& [key, value] : success.items()) {
            EXPECT_EQ(got.value[key], value) << key;
        }
        if (fault == Fault::big_body) {
            // The size proves that the large body arrived whole and was not trimmed to fit.
            EXPECT_EQ(got.value["padding"].get<std::string>().size(), BIG);
        }
        if (fault == Fault::non_utf8) {
            // Each of the two bad bytes becomes one replacement character, and the text before
            // them is kept.
            EXPECT_EQ(got.value["note"], REPLACED_TEXT);
        }
    }
}

// Gives names such as Models_Http400, which can be used to filter for a single cell.
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return std::string(endpoints()[std::get<0>(info.param)].id) + "_" +
           fault_id(std::get<1>(info.param));
}

// Rows are passed as indexes, so the parameters stay small and copyable and the test looks the
// endpoint up itself.
std::vector<std::size_t> endpoint_indexes() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < endpoints().size(); ++i)
        out.push_back(i);
    return out;
}

// Crosses all 12 endpoints with all 15 faults, 180 tests, so a new endpoint or fault joins the
// matrix without a change here.
INSTANTIATE_TEST_SUITE_P(Matrix, ClientFault,
                         ::testing::Combine(::testing::ValuesIn(endpoint_indexes()),
                                            ::testing::ValuesIn(ALL_FAULTS)),
                         row_name);

// ---- the stand-in's fault tools themselves -----------------------------------

TEST(StandinFaultTools, ReleasedStallsAnswerAsScriptedAndLaterOnesWaitAgain) {
    StandinServer server(fast_options());
    // The "late" member marks this answer, so the test can tell that the scripted one arrived.
    Response late = Response::json(ordered_json{{"models", json::array()}, {"late", true}});
    late.stall = STALL;
    server.set_route("GET", routes::MODELS, late);

    std::optional<json> first;
    // The call blocks until the stall is released, so it needs its own thread while this one does
    // the releasing.
    std::thread caller(
        [&] { first = ServiceClient(server.url(), "t").fetch_hintwell_models(Seconds(10.0)); });
    // Waits up to 500 times 5 ms, 2.5 seconds, for the request to be held. Releasing earlier would
    // free nothing, because a release does not count for stalls that come later.
    for (int i = 0; i < 500 && server.stalled() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.stalled(), 1u);
    server.release_stalls();
    // Joining comes before the result is read, so the two threads never touch it at once.
    caller.join();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["late"], true);
    EXPECT_EQ(server.stalled(), 0u);

    // A release is not a standing order: the next one waits for its own.
    const Outcome second = run(endpoints()[0], server.url(), "t", Seconds(0.5));
    // The route still carries the stall, so this second call runs into its own half-second limit.
    EXPECT_EQ(second.kind, Kind::transport);
    EXPECT_EQ(second.error_kind, ErrorKind::TimedOut);
}

TEST(StandinFaultTools, CutAnswerAnnouncesTheWholeBodyAndHangsUp) {
    StandinServer server(fast_options());
    // The full body is 1002 bytes of valid JSON, spaces and then an empty object, of which 10 are
    // sent. Only the cut can make this call fail.
    server.set_route("GET", routes::AUTH_ME, Response::cut(std::string(1000, ' ') + "{}", 10));
    const Outcome got = run(endpoints()[8], server.url(), "t", Seconds(5.0));
    EXPECT_EQ(got.kind, Kind::transport) << got.message;
    // The kind must be Transport and not TimedOut: the client has to notice the hang-up itself
    // instead of waiting out its five seconds.
    EXPECT_EQ(got.error_kind, ErrorKind::Transport) << got.message;
}

}  // namespace
}  // namespace hintwell::test
