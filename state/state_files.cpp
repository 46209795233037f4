/*
 * Shared reading and writing of the JSON state files. Writing prints the value in the process-wide
 * layout and passes the bytes to write_file_atomic; reading checks the bytes first, then limits
 * the nesting while it parses, and words its own errors so that they leave the content out. The
 * mutex is handed out but not taken by these functions, so a caller holds it itself across a read
 * and the write that goes with it.
 */
#include "state/state_files.h"

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "common/files.h"
#include "common/utf8.h"

namespace hintwell {
namespace fs = std::filesystem;
namespace {

std::atomic<StateFileLayout> g_layout {
#if defined(_WIN32)
    StateFileLayout::Windows
#else
    StateFileLayout::Unix
#endif
};

// nlohmann's parse messages end with "; last read: '...'", which quotes the
// file. Keep only the position and the reason.
std::string safe_parse_message(const nlohmann::json::parse_error& e) {
    std::string message = e.what();
    const auto prefix_end = message.find("] ");
    if (prefix_end != std::string::npos)
        message.erase(0, prefix_end + 2);
    const auto last_read = message.find("; last read");
    if (last_read != std::string::npos)
        message.erase(last_read);
    return message;
}

}  // namespace

StateFileLayout state_file_layout() {
    return g_layout.load();
}
void set_state_file_layout(StateFileLayout layout) {
    g_layout.store(layout);
}

std::string dump_state_json(const nlohmann::ordered_json& value, StateFileLayout layout) {
    std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (layout == StateFileLayout::Unix)
        return text;
    // A raw line feed only ever appears between tokens: inside strings it is escaped.
    std::string crlf;
    // Room for one added carriage return per 16 characters; with shorter lines the string simply
    // grows.
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n')
            crlf.push_back('\r');
        crlf.push_back(c);
    }
    return crlf;
}

void write_state_json(const fs::path& path, const nlohmann::ordered_json& value) {
    write_file_atomic(path, dump_state_json(value, state_file_layout()));
}

nlohmann::ordered_json read_state_json(const fs::path& path) {
    const std::string text = read_file(path, STATE_FILE_MAX_BYTES);
    // The parser would skip this mark silently, so it has to be looked for before parsing.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        throw std::runtime_error(path_text(path) + ": unexpected byte-order mark, not JSON");
    }
    if (!utf8_is_valid(text))
        throw std::runtime_error(path_text(path) + ": not valid UTF-8");
    // Copying, comparing and printing a value recurse once per level, so a
    // deeply nested file would overflow the stack wherever it is used.
    struct NestedTooDeeply {};
    const auto limit_depth = [](int depth, nlohmann::ordered_json::parse_event_t event,
                                nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        // The outermost container starts at depth 0, so depths 0 to 255 give the 256 levels
        // allowed and the next one throws. Returning false instead would only drop that value and
        // let the parse go on.
        if ((event == Event::object_start || event == Event::array_start) &&
            depth >= STATE_JSON_MAX_DEPTH) {
            throw NestedTooDeeply{};
        }
        return true;
    };
    try {
        return nlohmann::ordered_json::parse(text, limit_depth);
    } catch (const NestedTooDeeply&) {
        throw std::runtime_error(path_text(path) + ": JSON nested more than " +
                                 std::to_string(STATE_JSON_MAX_DEPTH) + " levels deep");
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error(path_text(path) + ": " + safe_parse_message(e));
    } catch (const nlohmann::json::exception& e) {
        // Only the number is passed on, so that no text of the file can come along with the
        // library's message.
        throw std::runtime_error(path_text(path) + ": invalid JSON (" + std::to_string(e.id) + ")");
    }
}

bool is_regular_state_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::mutex& _state_files_mutex() {
    // Built on the first call, whatever the order in which the program's globals start. It is not
    // recursive: code that holds it must not call a function that locks it again, such as
    // read_stored_session.
    static std::mutex mutex;
    return mutex;
}

}  // namespace hintwell
