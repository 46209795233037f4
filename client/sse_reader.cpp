/*
 * Turns the service's streamed answer into callback calls. Bytes given to feed() pass through the
 * line splitter to handle_line(), which decodes and parses them, and handle_event() then acts on
 * the event's type. The state they share is text_: deltas append to it, and a done event may
 * replace it. Error events and answers that grow too large leave as exceptions through feed() or
 * finish(). Call finish() after the last feed(), or a final line without a line end is never
 * handled.
 */
#include "client/sse_reader.h"

#include <cmath>
#include <limits>
#include <optional>

#include "client/answers.h"
#include "client/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"

namespace hintwell {
namespace {

using json = nlohmann::json;

constexpr Logger api_log{"api_client"};

std::string_view strip_leading_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte == ' ' || byte == '\t') {
            ++pos;
            continue;
        }
        // A plain ASCII byte such as '{' ends the loop here without the cost of decoding.
        if (byte < 0x80 && !is_space(byte))
            break;
        // utf8_next moves `next`, not `pos`, so a character that is no space stays whole in the
        // result.
        std::size_t next = pos;
        if (!is_space(utf8_next(text, next)))
            break;
        pos = next;
    }
    return text.substr(pos);
}

// The pointer looks into `value`, so it holds only while the event lives. Null covers both an
// empty string and another type, which lets callers fall through to their next choice.
const std::string* nonempty_string(const json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        return &value.get_ref<const std::string&>();
    }
    return nullptr;
}

// The event's code when it is a whole number that fits an int.
std::optional<int> whole_number(const json& value) {
    if (value.is_number_integer()) {
        // is_number_integer() is true for unsigned values as well. They are compared as 64-bit
        // unsigned first, so a huge one cannot wrap to a negative number; 3000000000 gives
        // nothing.
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                return std::nullopt;
            return static_cast<int>(u);
        }
        const auto i = value.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        return static_cast<int>(i);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 429.0 counts as 429, 429.5 does not. The range is tested before the cast, because
        // converting a double that does not fit an int is undefined.
        if (std::isfinite(d) && std::trunc(d) == d && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max()) {
            return static_cast<int>(d);
        }
    }
    return std::nullopt;
}

}  // namespace

HintStreamReader::HintStreamReader(DeltaCallback on_delta, DoneCallback on_done,
                                   ErrorCallback on_error, Charset charset)
    : on_delta_(std::move(on_delta)),
      on_done_(std::move(on_done)),
      on_error_(std::move(on_error)),
      charset_(charset) {}

void HintStreamReader::feed(std::string_view bytes) {
    splitter_.feed(bytes, [this](std::string_view line) { handle_line(line); });
}

void HintStreamReader::finish() {
    splitter_.finish([this](std::string_view line) { handle_line(line); });
}

void HintStreamReader::handle_line(std::string_view line) {
    static constexpr std::string_view prefix = "data:";
    // substr stops at the line's end, so a line shorter than the prefix simply differs. Blank
    // lines and other fields end here.
    if (line.substr(0, prefix.size()) != prefix)
        return;

    // Service text is UTF-8 unless the answer says otherwise. Invalid bytes
    // become U+FFFD; the parser rejects them itself, so valid lines (nearly
    // all) are not scanned twice.
    std::string decoded;
    std::string_view rest = line.substr(prefix.size());
    if (charset_ != Charset::Utf8) {
        decoded = decode_text(rest, charset_);
        // `rest` now views `decoded`, which is declared outside this block so that it lives
        // through parsing and logging.
        rest = decoded;
    }
    rest = strip_leading_space(rest);

    json event = parse_service_json(rest);
    // A second parse is tried only when bad bytes may have caused the failure; broken JSON in
    // valid UTF-8 goes straight to the warning.
    if (event.is_discarded() && charset_ == Charset::Utf8 && !utf8_is_valid(rest)) {
        decoded = utf8_sanitize(rest);
        rest = decoded;
        event = parse_service_json(rest);
    }
    if (event.is_discarded()) {
        api_log.warning(format_s("bad SSE json: %s", {utf8_cut(rest, BAD_SSE_LINE_MAX_CHARS)}));
        // One unreadable line is skipped and the stream goes on.
        return;
    }
    if (event.is_object())
        handle_event(event);
}

void HintStreamReader::handle_event(const json& event) {
    const auto type_it = event.find("type");
    if (type_it == event.end() || !type_it->is_string())
        return;
    const std::string& type = type_it->get_ref<const std::string&>();

    if (type == "delta") {
        const std::string* piece = nonempty_string(json_member(event, "text"));
        if (!piece)
            piece = nonempty_string(json_member(event, "delta"));
        if (piece) {
            // Tested before the append, so the piece that would cross the limit is not added and
            // on_delta_ does not run for it.
            if (text_.size() + piece->size() > ANSWER_MAX_BYTES)
                throw HintwellApiError(ErrorKind::BadAnswer, ANSWER_TOO_LARGE_MESSAGE);
            text_ += *piece;
        }
        // The callback gets the whole answer so far, not the new piece, and runs even when the
        // event brought no text.
        if (on_delta_)
            on_delta_(text_);
    } else if (type == "done") {
        // The final text replaces the collected deltas; without one they stand as the answer.
        // text_ is settled before on_done_ runs.
        if (const std::string* full = nonempty_string(json_member(event, "text"))) {
            text_ = *full;
        } else if (const std::string* reply = nonempty_string(json_member(event, "reply"))) {
            text_ = *reply;
        }
        if (on_done_)
            on_done_(event);
    } else if (type == "error") {
        const json& raw = json_member(event, "message");
        std::string message = "error";
        // A message that is not a string is shown as compact JSON. The replace handler keeps
        // dump() from throwing on invalid UTF-8.
        if (json_truthy(raw)) {
            message = raw.is_string() ? raw.get<std::string>()
                                      : raw.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        message = utf8_cut(message, ERROR_BODY_MAX_CHARS);
        const std::optional<int> code = whole_number(json_member(event, "code"));
        // If on_error_ itself throws, its exception leaves in place of the one below.
        if (on_error_)
            on_error_(message);
        throw HintwellApiError(message, code);
    }
}

}  // namespace hintwell
