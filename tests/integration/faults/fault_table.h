// The columns of the fault matrix: every way an answer of the service can go
// wrong, as stand-in answers, shared by the client-level and the window-level
// suites. Bodies are short unless the fault is the size itself.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/standin/standin_server.h"

namespace hintwell::test::faults {

using nlohmann::ordered_json;
using standin::Piece;
using standin::Response;
using namespace std::chrono_literals;

enum class Fault {
    http400,
    http401,
    http402,
    http404,
    http500,
    http204,
    http302,
    malformed_json,
    wrong_shape,
    big_body,
    big_error_body,
    non_utf8,
    non_utf8_error,
    stall,
    reset,
};

inline constexpr Fault ALL_FAULTS[] = {
    Fault::http400,        Fault::http401,  Fault::http402,        Fault::http404,
    Fault::http500,        Fault::http204,  Fault::http302,        Fault::malformed_json,
    Fault::wrong_shape,    Fault::big_body, Fault::big_error_body, Fault::non_utf8,
    Fault::non_utf8_error, Fault::stall,    Fault::reset,
};

// For test names (letters and digits only).
inline const char* fault_id(Fault f) {
    switch (f) {
        case Fault::http400:
            return "Http400";
        case Fault::http401:
            return "Http401";
        case Fault::http402:
            return "Http402";
        case Fault::http404:
            return "Http404";
        case Fault::http500:
            return "Http500";
        case Fault::http204:
            return "Http204";
        case Fault::http302:
            return "Http302";
        case Fault::malformed_json:
            return "MalformedJson";
        case Fault::wrong_shape:
            return "WrongShape";
        case Fault::big_body:
            return "Body10MB";
        case Fault::big_error_body:
            return "ErrorBody10MB";
        case Fault::non_utf8:
            return "NonUtf8";
        case Fault::non_utf8_error:
            return "NonUtf8ErrorBody";
        case Fault::stall:
            return "Stall";
        case Fault::reset:
            return "ResetMidBody";
    }
    return "?";
}

inline void PrintTo(Fault f, std::ostream* os) {
    *os << fault_id(f);
}

// For the matrix as people read it.
inline const char* fault_title(Fault f) {
    switch (f) {
        case Fault::http400:
            return "400";
        case Fault::http401:
            return "401";
        case Fault::http402:
            return "402";
        case Fault::http404:
            return "404 (HTML page)";
        case Fault::http500:
            return "500 (1000-char body)";
        case Fault::http204:
            return "204 (no body)";
        case Fault::http302:
            return "302";
        case Fault::malformed_json:
            return "malformed JSON";
        case Fault::wrong_shape:
            return "JSON of the wrong shape";
        case Fault::big_body:
            return "10 MB body (200)";
        case Fault::big_error_body:
            return "10 MB body (500)";
        case Fault::non_utf8:
            return "non-UTF-8 (200)";
        case Fault::non_utf8_error:
            return "non-UTF-8 (500)";
        case Fault::stall:
            return "stall past the time-out";
        case Fault::reset:
            return "connection reset mid-body";
    }
    return "?";
}

inline bool is_status_fault(Fault f) {
    switch (f) {
        case Fault::http400:
        case Fault::http401:
        case Fault::http402:
        case Fault::http404:
        case Fault::http500:
        case Fault::http204:
        case Fault::http302:
        case Fault::big_error_body:
        case Fault::non_utf8_error:
            return true;
        default:
            return false;
    }
}

inline int fault_status(Fault f) {
    switch (f) {
        case Fault::http400:
            return 400;
        case Fault::http401:
            return 401;
        case Fault::http402:
            return 402;
        case Fault::http404:
            return 404;
        case Fault::http204:
            return 204;
        case Fault::http302:
            return 302;
        case Fault::http500:
        case Fault::big_error_body:
        case Fault::non_utf8_error:
            return 500;
        default:
            return 200;
    }
}

// ---- bodies and the texts they lead to -------------------------------------

inline const ordered_json DETAIL_400 = {{"detail", "Неверный запрос"}};
inline const ordered_json DETAIL_401 = {{"detail", "Not authenticated"}};
inline const ordered_json DETAIL_402 = {
    {"detail", {{"message", "Недостаточно токенов"}, {"required", 3}, {"remaining_tokens", 1}}}};
inline const std::string HTML_404 =
    "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1>"
    "<hr><center>nginx</center></body></html>";

inline std::string repeat(const std::string& unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

inline std::string dumped(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

inline const std::string LONG_500 = repeat("Ж", 1000);
inline constexpr std::size_t BIG = std::size_t{10} << 20;
inline const std::string NON_UTF8_ERROR = "сбой \xFF\xFE";
inline const std::string REPLACED_ERROR = "сбой \xEF\xBF\xBD\xEF\xBF\xBD";
inline const std::string NON_UTF8_TEXT = "ok \xFF\xFE";
inline const std::string REPLACED_TEXT = "ok \xEF\xBF\xBD\xEF\xBF\xBD";

// The body part of an "HTTP {status}: {body}" message: at most 400 characters.
inline std::string body_excerpt(Fault f, const std::string& redirect_to) {
    switch (f) {
        case Fault::http400:
            return dumped(DETAIL_400);
        case Fault::http401:
            return dumped(DETAIL_401);
        case Fault::http402:
            return dumped(DETAIL_402);
        case Fault::http404:
            return HTML_404;
        case Fault::http500:
            return repeat("Ж", 400);
        case Fault::http204:
            return "";
        case Fault::http302:
            return "moved to " + redirect_to;
        case Fault::big_error_body:
            return repeat("Ё", 400);
        case Fault::non_utf8_error:
            return REPLACED_ERROR;
        default:
            return "";
    }
}

// What the sign-in and account calls make of a failed answer: the detail, or
// the start of the body.
inline std::string detail_text(Fault f, const std::string& redirect_to) {
    switch (f) {
        case Fault::http400:
            return "Неверный запрос";
        case Fault::http401:
            return "Not authenticated";
        case Fault::http402:
            return "Недостаточно токенов";
        // Nothing to read: the status stands in for the empty text.
        case Fault::http204:
            return "HTTP 204";
        default:
            return body_excerpt(f, redirect_to);
    }
}

// "HTTP {status}: {body}" of the JSON endpoints and the hint stream.
inline std::string http_message(Fault f, const std::string& redirect_to) {
    return "HTTP " + std::to_string(fault_status(f)) + ": " + body_excerpt(f, redirect_to);
}

// What a transcription refused or failed says.
inline std::string stt_message(Fault f, const std::string& redirect_to) {
    if (f == Fault::http402)
        return "Недостаточно токенов (нужно 3, осталось 1)";
    return "STT " + http_message(f, redirect_to);
}

// ---- the answers -------------------------------------------------------------

// How long a stalled answer waits unless released or stopped.
inline constexpr std::chrono::milliseconds STALL = 1h;

// The success answer with one more member whose text holds bytes that are not UTF-8.
inline std::string with_bad_bytes(const ordered_json& success, const std::string& member = "note") {
    std::string body = dumped(success);
    body.pop_back();  // the closing brace
    if (body.size() > 1)
        body += ",";
    return body + "\"" + member + "\":\"" + NON_UTF8_TEXT + "\"}";
}

inline Response status_answer(Fault f, const std::string& redirect_to) {
    switch (f) {
        case Fault::http400:
            return Response::json(DETAIL_400, 400);
        case Fault::http401:
            return Response::json(DETAIL_401, 401);
        case Fault::http402:
            return Response::json(DETAIL_402, 402);
        case Fault::http404:
            return Response::text(HTML_404, 404, "text/html");
        case Fault::http500:
            return Response::text(LONG_500, 500);
        case Fault::http204: {
            Response r = Response::text("", 204, "");
            return r;
        }
        case Fault::http302:
            return Response::redirect(redirect_to);
        case Fault::big_error_body:
            return Response::text(repeat("Ё", BIG / 2), 500);
        case Fault::non_utf8_error:
            return Response::text(NON_UTF8_ERROR, 500, "text/plain; charset=utf-8");
        default:
            return Response::text("", 500);
    }
}

// The fault as the answer of a JSON endpoint. `success` is a good answer of
// that endpoint; the 200 faults build on it. `wrong_shape` is the answer of
// the wrong shape; `non_utf8` the raw body with bad bytes (empty: `success`
// with a "note" member holding them).
struct JsonFaultAnswers {
    ordered_json success;
    ordered_json wrong_shape = ordered_json::array({{{"detail", "not an object"}}});
    std::string non_utf8;
    std::string redirect_to;
};

inline Response json_fault_answer(Fault f, const JsonFaultAnswers& a) {
    if (is_status_fault(f))
        return status_answer(f, a.redirect_to);
    switch (f) {
        case Fault::malformed_json:
            return Response::text("{\"detail\": \"half an answer", 200, "application/json");
        case Fault::wrong_shape:
            return Response::json(a.wrong_shape);
        case Fault::big_body: {
            ordered_json padded = a.success;
            padded["padding"] = std::string(BIG, 'x');
            return Response::json(padded);
        }
        case Fault::non_utf8:
            return Response::text(a.non_utf8.empty() ? with_bad_bytes(a.success) : a.non_utf8, 200,
                                  "application/json");
        case Fault::stall: {
            // A slow service: the good answer, once released.
            Response r = Response::json(a.success);
            r.stall = STALL;
            return r;
        }
        case Fault::reset: {
            ordered_json padded = a.success;
            padded["padding"] = std::string(4000, 'x');
            const std::string body = dumped(padded);
            return Response::cut(body, body.size() / 2);
        }
        default:
            return status_answer(f, a.redirect_to);
    }
}

// ---- the hint stream ---------------------------------------------------------

inline std::string data_line(const ordered_json& event) {
    return standin::sse_data(event);
}
inline ordered_json delta(const std::string& text) {
    return {{"type", "delta"}, {"text", text}};
}
inline ordered_json done_event() {
    return {{"type", "done"}, {"model_name", "GPT-5.4"}};
}

// The answer a stream ends with when its 200 fault still lets it finish (or,
// for a 10 MB line, what it showed before that line ended it).
inline std::string stream_result(Fault f) {
    switch (f) {
        case Fault::malformed_json:
            return "Раз, два";
        case Fault::wrong_shape:
            return "Ответ";
        case Fault::big_body:
            return "Ответ";  // shown before the over-long line ends the stream
        case Fault::non_utf8:
            return REPLACED_TEXT;
        case Fault::stall:
            return "Часть ответа и конец";
        default:
            return "";
    }
}

// The text a stream has shown before it is cut off or stalls.
inline const std::string STREAM_PART = "Часть ответа";

inline Response stream_fault_answer(Fault f, const std::string& redirect_to) {
    if (is_status_fault(f))
        return status_answer(f, redirect_to);
    std::vector<Piece> pieces;
    const auto add = [&](std::string bytes, std::chrono::milliseconds delay = 0ms) {
        pieces.push_back({std::move(bytes), delay});
    };
    switch (f) {
        case Fault::malformed_json:
            add(data_line(delta("Раз, ")));
            add("data: {\"type\":\"delta\",\"text\":\n\n");
            add(data_line(delta("два")));
            add(data_line(done_event()));
            break;
        case Fault::wrong_shape:
            add("data: [1, 2]\n\n");
            add("data: \"delta\"\n\n");
            add(data_line({{"type", 5}, {"text", "x"}}));
            add(data_line({{"type", "delta"}, {"text", 7}}));
            add(data_line({{"text", "без типа"}}));
            add(data_line(delta("Ответ")));
            add(data_line(done_event()));
            break;
        case Fault::big_body:
            add(data_line(delta("Ответ")));
            add(data_line({{"type", "usage"}, {"padding", std::string(BIG, 'x')}}));
            add(data_line(done_event()));
            break;
        case Fault::non_utf8:
            add("data: {\"type\":\"delta\",\"text\":\"" + NON_UTF8_TEXT + "\"}\n\n");
            add(data_line(done_event()));
            break;
        case Fault::stall:
            add(data_line(delta(STREAM_PART)));
            add(data_line(delta(" и конец")), STALL);
            add(data_line(done_event()));
            break;
        case Fault::reset:
            add(data_line({{"type", "session"}}));
            add(data_line(delta(STREAM_PART)));
            return Response::sse(std::move(pieces), /*drop_after_pieces=*/true);
        default:
            break;
    }
    return Response::sse(std::move(pieces));
}

}  // namespace hintwell::test::faults
