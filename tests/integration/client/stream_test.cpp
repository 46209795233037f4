// The transcription upload and the hint stream against the stand-in.
#include <string>
#include <thread>
#include <vector>

#include "client/routes.h"
#include "client_fixture.h"
#include "support/test_support.h"

namespace hintwell::test {
namespace {

using nlohmann::json;
using standin::Piece;
using event = nlohmann::ordered_json;

TEST_F(ClientTest, TranscriptionUploadsTwoPartsInOrder) {
    const std::string wav = wav_bytes(24000);  // 1.5 s at 16 kHz
    const json answer = ServiceClient(base, token).transcribe_hintwell(wav);

    // The call has already returned, so the request is on record and a wait of zero is enough.
    const auto r = server.wait_for_request(routes::TRANSCRIBE, milliseconds{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r->header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    // Fatal, because the checks below index both parts. The order matters as well: the language
    // comes before the file.
    ASSERT_EQ(r->parts.size(), 2u);
    EXPECT_EQ(r->parts[0].name, "language");
    EXPECT_EQ(r->parts[0].filename, "");
    EXPECT_EQ(r->parts[0].content_type, "");
    EXPECT_EQ(r->parts[0].content, "ru");
    EXPECT_EQ(r->parts[1].name, "file");
    EXPECT_EQ(r->parts[1].filename, "chunk.wav");
    EXPECT_EQ(r->parts[1].content_type, "audio/wav");
    EXPECT_EQ(r->parts[1].content, wav);

    // The stand-in charges a credit per started second, measured from the header.
    const auto stt = read_transcription(answer);
    EXPECT_EQ(stt.text, server.options().transcript);
    // 1.5 s is rounded up to 2 started seconds, so 2 credits are charged while the duration is
    // still reported as 1.5. The balance checked below must drop by the rounded amount.
    EXPECT_EQ(stt.charged_credits, 2.0);
    EXPECT_EQ(stt.duration_seconds, 1.5);
    EXPECT_EQ(server.credits(), server.options().credits - 2.0);
}

TEST_F(ClientTest, TranscriptionLanguageDefaultsToRussian) {
    ServiceClient(base, token).transcribe_hintwell(wav_bytes(100), "");
    ServiceClient(base, token).transcribe_hintwell(wav_bytes(100), "en");
    // Requests are kept in the order they came in, so index 0 is the first call. Part 0 is the
    // language field.
    const auto requests = server.requests(routes::TRANSCRIBE);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].parts.at(0).content, "ru");
    EXPECT_EQ(requests[1].parts.at(0).content, "en");
}

TEST_F(ClientTest, TranscriptionFailures) {
    const std::string fallback = "Недостаточно токенов для STT";
    const json detail = {
        {"detail", {{"message", "Пополните баланс"}, {"required", 4}, {"remaining_tokens", 1.5}}}};
    struct Case {
        Response response;
        std::string message;
    };
    // The detail of a 402 is used only when the answer is declared as JSON, parses, and holds an
    // object; otherwise the fixed text stands in. Any other status but 200 is reported with its
    // number and body. That includes 204, although it is a success code, and 302, which is not
    // followed.
    const std::vector<Case> cases = {
        {Response::json(detail, 402), "Пополните баланс (нужно 4, осталось 1.5)"},
        {Response::text(detail.dump(), 402, "application/json; charset=utf-8"),
         "Пополните баланс (нужно 4, осталось 1.5)"},
        {Response::text(detail.dump(), 402, "text/plain"), fallback},
        {Response::json(json{{"detail", "no"}}, 402), fallback},
        {Response::text("{broken", 402, "application/json"), fallback},
        {Response::text("Internal error", 500), "STT HTTP 500: Internal error"},
        {Response::text("", 204, ""), "STT HTTP 204: "},
        {Response::redirect("http://127.0.0.1:9/x"), "STT HTTP 302: moved to http://127.0.0.1:9/x"},
    };
    for (const auto& c : cases) {
        // Setting the route again replaces the answer of the case before, so each round meets only
        // its own.
        server.set_route("POST", routes::TRANSCRIBE, c.response);
        try {
            ServiceClient(base, token).transcribe_hintwell(wav_bytes(1600));
            ADD_FAILURE() << c.message;
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.code, c.response.status);
        }
    }
    server.clear_route("POST", routes::TRANSCRIBE);
    // Valid JSON with status 200 but an array where an object is expected: this is a bad answer,
    // not a refusal, so the kind is checked and not a status.
    server.set_route("POST", routes::TRANSCRIBE, Response::text("[]", 200));
    EXPECT_EQ(
        failure_kind([&] { ServiceClient(base, token).transcribe_hintwell(wav_bytes(1600)); }),
        ErrorKind::BadAnswer);
}

TEST_F(ClientTest, StandInRefusesTranscriptionWithoutCredits) {
    // Three seconds cost 3 credits and only 1 is there, so the upload is refused before anything
    // is charged.
    server.set_credits(1.0);
    try {
        ServiceClient(base, token).transcribe_hintwell(wav_bytes(48000));  // 3 s
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.code, 402);
        // The amounts read 3.0 and 1.0 here, while the 4 in the table above stays 4: the client
        // prints a number the way the JSON holds it, as a fraction or as an integer.
        EXPECT_STREQ(error.what(), "Недостаточно токенов для STT (нужно 3.0, осталось 1.0)");
    }
}

// Collects what one or more stream calls deliver. Each entry in deltas is the whole text so far,
// not just the new piece. A further run appends to the lists but overwrites result, so cases that
// count entries use a fresh log or check before running again.
struct StreamLog {
    std::vector<std::string> deltas;
    std::vector<json> dones;
    std::vector<std::string> errors;
    std::string result;
    std::string failure;  // what() of the failure, if any

    void run(const std::string& base, const std::string& token, Seconds timeout = Seconds(10.0),
             std::optional<std::string> model = std::nullopt,
             std::optional<std::string> mode = std::nullopt) {
        // The failure is noted and thrown on, so the caller can still check its type and status.
        // When the call throws, result keeps its former value, and the callbacks that already ran
        // stay recorded.
        try {
            result =
                ServiceClient(base, token)
                    .stream_hintwell(
                        "Расскажите о себе", "sess-1", model, mode,
                        [&](const std::string& text) { deltas.push_back(text); },
                        [&](const json& event) { dones.push_back(event); },
                        [&](const std::string& message) { errors.push_back(message); }, timeout);
        } catch (const std::exception& error) {
            failure = error.what();
            throw;
        }
    }
};

TEST_F(ClientTest, StreamRequestAndDefaultAnswer) {
    StreamLog log;
    log.run(base, token);
    const auto r = server.wait_for_request(routes::STREAM, milliseconds{0});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r->header("Accept"), "text/event-stream");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    // Compared as text, so the order of the keys counts too. The default model is always named,
    // while output_mode is left out unless the caller gives one.
    EXPECT_EQ(r->body,
              R"({"transcript":"Расскажите о себе","session_id":"sess-1","model_key":"gpt_54"})");

    // Every call gets the whole text so far, growing piece by piece.
    const std::string hint = standin::default_hint_text();
    ASSERT_EQ(log.deltas.size(), standin::split_into_pieces(hint).size());
    for (std::size_t i = 1; i < log.deltas.size(); ++i) {
        // rfind at position 0 asks whether the new text starts with the previous one; the next
        // check makes sure it also grew.
        EXPECT_EQ(log.deltas[i].rfind(log.deltas[i - 1], 0), 0u);
        EXPECT_GT(log.deltas[i].size(), log.deltas[i - 1].size());
    }
    EXPECT_EQ(log.deltas.back(), hint);
    ASSERT_EQ(log.dones.size(), 1u);
    EXPECT_EQ(log.dones[0]["model_name"], "GPT-5.4");
    EXPECT_EQ(log.result, hint);
    EXPECT_TRUE(log.errors.empty());

    // The lists in log now grow past one answer. That does no harm, as the remaining checks look
    // only at the recorded requests.
    log.run(base, token, Seconds(10.0), "claude_sonnet", "no_memory");
    log.run(base, token, Seconds(10.0), "", "");
    const auto requests = server.requests(routes::STREAM);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(
        requests[1].body,
        R"({"transcript":"Расскажите о себе","session_id":"sess-1","model_key":"claude_sonnet","output_mode":"no_memory"})");
    // The third call must fall back to the first call's body: the default model and no
    // output_mode.
    EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST_F(ClientTest, StreamLinesSplitAcrossReadsInEveryEndingStyle) {
    // Each piece is flushed on its own after a pause, so the client reads them
    // separately: CR LF split between reads, bare CR, bare LF, a comment, other
    // fields, a bad line, and a last line without an end.
    server.set_route(
        "POST", routes::STREAM,
        Response::sse({
            {": keep-alive\r\nevent: delta\r\nid: 1\r\n", milliseconds{0}},
            {"data:{\"type\":\"delta\",\"text\":\"А\"}\r", milliseconds{30}},
            {"\ndata:   {\"type\":\"delta\",\"delta\":\"Б\"}\r", milliseconds{30}},
            {"data: {\"type\":\"delta\",\"te", milliseconds{30}},
            {"xt\":\"В\"}\n\ndata: not json\n", milliseconds{30}},
            {"data: {\"type\":\"done\",\"reply\":\"АБВ!\",\"model_name\":\"m\"}", milliseconds{30}},
        }));
    // Must exist before the call, or the warning about the bad line would be written before anyone
    // listens.
    test::LogCapture capture;
    StreamLog log;
    log.run(base, token);
    // The CR that ends the second piece and the LF that starts the third are one line end. The
    // text may come under "text" or "delta", with any number of blanks after the colon. The third
    // event is put together from two reads.
    EXPECT_EQ(log.deltas, (std::vector<std::string>{"А", "АБ", "АБВ"}));
    ASSERT_EQ(log.dones.size(), 1u);
    // The reply in the done event replaces the gathered "АБВ" without another delta. It comes on a
    // line that has no end, so what is left over when the stream closes must be handled as a line
    // too.
    EXPECT_EQ(log.result, "АБВ!");
    EXPECT_TRUE(capture.contains("[WARNING] api_client: bad SSE json: not json"));
}

TEST_F(ClientTest, StreamEventsAfterDoneAreStillHandled) {
    // The done event sets the text to "final" in place of "a" but does not end the reading, so the
    // next delta is added to it: "final+". The unknown "session" event changes nothing.
    server.set_stream({event{{"type", "delta"}, {"text", "a"}},
                       event{{"type", "done"}, {"text", "final"}},
                       event{{"type", "delta"}, {"text", "+"}}, event{{"type", "session"}}});
    StreamLog log;
    log.run(base, token);
    EXPECT_EQ(log.deltas, (std::vector<std::string>{"a", "final+"}));
    EXPECT_EQ(log.result, "final+");
}

TEST_F(ClientTest, StreamErrorEventFailsAfterTheCallback) {
    // The delta behind the error must not be delivered: the error event ends the call even though
    // more data follows it.
    server.set_stream({event{{"type", "delta"}, {"text", "часть"}},
                       event{{"type", "error"}, {"message", "Лимит запросов"}, {"code", 429}},
                       event{{"type", "delta"}, {"text", "never"}}},
                      milliseconds{5});
    StreamLog log;
    try {
        log.run(base, token);
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_STREQ(error.what(), "Лимит запросов");
        EXPECT_EQ(error.code, 429);
    }
    EXPECT_EQ(log.deltas, std::vector<std::string>{"часть"});
    EXPECT_EQ(log.errors, std::vector<std::string>{"Лимит запросов"});

    // An error event without a message or code still fails the call. The message falls back to
    // "error", and the code stays empty rather than becoming 0.
    server.set_stream({event{{"type", "error"}}});
    StreamLog bare;
    try {
        bare.run(base, token);
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_STREQ(error.what(), "error");
        EXPECT_FALSE(error.code.has_value());
    }
    EXPECT_EQ(bare.errors, std::vector<std::string>{"error"});
}

TEST_F(ClientTest, StreamStatusFailureCallsNothing) {
    struct Case {
        Response response;
        std::string message;
    };
    // None of the six windows-1251 bytes forms valid UTF-8, so each becomes one replacement
    // character. In the last case the body looks like a stream, but with status 503 it is shown as
    // plain text and not parsed.
    const std::vector<Case> cases = {
        // Read as UTF-8 whatever the answer declares.
        {Response::text("\xCE\xF8\xE8\xE1\xEA\xE0", 500, "text/plain; charset=windows-1251"),
         "HTTP 500: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {Response::json(json{{"detail", "Not authenticated"}}, 401),
         R"(HTTP 401: {"detail":"Not authenticated"})"},
        {Response::text("data: {\"type\":\"delta\",\"text\":\"x\"}\n", 503, "text/event-stream"),
         "HTTP 503: data: {\"type\":\"delta\",\"text\":\"x\"}\n"},
    };
    for (const auto& c : cases) {
        server.set_route("POST", routes::STREAM, c.response);
        // A new log for each case, so the check that no callback ran cannot be upset by an earlier
        // round.
        StreamLog log;
        try {
            log.run(base, token);
            ADD_FAILURE();
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.code, c.response.status);
        }
        EXPECT_TRUE(log.deltas.empty() && log.dones.empty() && log.errors.empty());
    }
}

TEST_F(ClientTest, StreamCutShortIsATransportErrorAfterTheShownDeltas) {
    server.set_route(
        "POST", routes::STREAM,
        Response::sse(
            {{standin::sse_data(event{{"type", "delta"}, {"text", "a"}}), milliseconds{0}},
             {standin::sse_data(event{{"type", "delta"}, {"text", "b"}}), milliseconds{20}}},
            /*drop_after_pieces=*/true));
    StreamLog log;
    // The connection drops with no done event. The two deltas already shown do not turn the cut
    // answer into a success, but they stay with the caller.
    EXPECT_EQ(failure_kind([&] { log.run(base, token); }), ErrorKind::Transport);
    EXPECT_EQ(log.deltas, (std::vector<std::string>{"a", "ab"}));
    EXPECT_TRUE(log.dones.empty());
}

TEST_F(ClientTest, StreamSilencePastTheTimeoutIsATransportError) {
    server.set_route("POST", routes::STREAM,
                     Response::sse({{standin::sse_data(event{{"type", "delta"}, {"text", "a"}}),
                                     milliseconds{0}},
                                    {standin::sse_data(event{{"type", "delta"}, {"text", "b"}}),
                                     std::chrono::minutes(10)}}));
    StreamLog log;
    try {
        // The second piece is due only after ten minutes, so the call has to end through its own
        // limit of one second. The kind is TimedOut, apart from the Transport of a dropped
        // connection.
        log.run(base, token, Seconds(1.0));
        ADD_FAILURE();
    } catch (const HintwellApiError& error) {
        EXPECT_EQ(error.kind, ErrorKind::TimedOut);
    }
    EXPECT_EQ(log.deltas, std::vector<std::string>{"a"});
}

TEST_F(ClientTest, StreamOutlivesItsTimeoutWhileDataKeepsComing) {
    // Pieces every 300 ms for about 2.4 s against a 1 s limit: no single wait exceeds it.
    std::vector<event> events;
    for (int i = 0; i < 8; ++i)
        events.push_back({{"type", "delta"}, {"text", std::to_string(i)}});
    server.set_stream(events, milliseconds{300});
    StreamLog log;
    log.run(base, token, Seconds(1.0));
    // None of the events passed in is a done, so the result is the deltas joined in order.
    EXPECT_EQ(log.result, "01234567");
}

// A service that never ends a line, or never ends its answer (the stand-in
// writes until the client hangs up), meets a limit with a message of its own;
// the answer shown up to then stays.
TEST_F(ClientTest, EndlessStreamsEndAtTheirLimits) {
    const std::string filler(64 * 1024, 'x');
    const std::string start = standin::sse_data(event{{"type", "delta"}, {"text", "начало"}});
    struct Case {
        std::vector<Piece> pieces;
        const char* message;
        std::size_t shown;  // the length of the text the last delta showed
    };
    // In the first case a JSON string is opened and its line never ends, so only the earlier
    // "начало" was shown, 12 bytes in UTF-8. In the second every line is a complete event and the
    // answer itself grows; the last text shown must be exactly as long as the limit.
    const Case cases[] = {
        {{{start, milliseconds{0}},
          {R"(data: {"type":"delta","text":")", milliseconds{0}},
          {filler, milliseconds{0}, 0}},
         SSE_LINE_TOO_LONG_MESSAGE,
         std::string("начало").size()},
        {{{standin::sse_data(event{{"type", "delta"}, {"text", filler}}), milliseconds{0}, 0}},
         ANSWER_TOO_LARGE_MESSAGE,
         ANSWER_MAX_BYTES},
    };
    for (const auto& c : cases) {
        server.set_route("POST", "/api/hintwell/stream", Response::sse(c.pieces));
        // Only the length is kept. Each delta holds the whole text so far, so storing them all, as
        // StreamLog does, would take memory that grows with the square of the number of pieces.
        std::size_t shown = 0;
        try {
            ServiceClient(base, token)
                .stream_hintwell("q", "s", std::nullopt, std::nullopt,
                                 [&](const std::string& so_far) { shown = so_far.size(); });
            // Reached only when the call returns, which would mean the endless answer was taken
            // for a complete one.
            ADD_FAILURE() << "an endless stream ended";
        } catch (const HintwellApiError& error) {
            EXPECT_EQ(error.kind, ErrorKind::BadAnswer);
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(ClientTest, StreamCallbackExceptionEndsTheCall) {
    // A type of the test's own, unrelated to HintwellApiError. EXPECT_THROW needs this very type,
    // so a client that wrapped or swallowed the callback's exception would fail.
    struct WindowGone : std::runtime_error {
        WindowGone() : std::runtime_error("window gone") {}
    };
    int calls = 0;
    EXPECT_THROW(ServiceClient(base, token)
                     .stream_hintwell("q", "s", std::nullopt, std::nullopt,
                                      [&](const std::string&) {
                                          ++calls;
                                          throw WindowGone();
                                      }),
                 WindowGone);
    // After the first throw the callback must not be called again, even if more pieces of the
    // answer are on their way.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace hintwell::test
