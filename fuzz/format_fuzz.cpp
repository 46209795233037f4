// The three hint formatters and the Telegram wrapper on arbitrary text.
//
// Input: one byte choosing the wrapper's limit, one byte giving the length of
// the Telegram header, the header, then the hint text. Every output must be
// valid UTF-8 and well-formed markup: only the formatter's own tags, properly
// nested and closed, only the escaper's entities, and no character of the
// text that HTML (or Telegram's parser) would read as markup.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz_input.h"
#include "render/hintwell_format.h"

namespace {

using namespace hintwell;
using hintwell::fuzz::FuzzInput;

constexpr std::string_view ENTITIES[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#x27;"};

// Checks the markup; `tags` are the element names the flavour may use ("br" is empty).
void check_markup(std::string_view html, const std::vector<std::string_view>& tags) {
    FUZZ_CHECK(utf8_is_valid(html), html);
    FUZZ_CHECK(html.find('\0') == std::string_view::npos, html);
    std::vector<std::string_view> open;
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            const std::size_t end = html.find('>', i);
            FUZZ_CHECK(end != std::string_view::npos, html);
            std::string_view tag = html.substr(i + 1, end - i - 1);
            FUZZ_CHECK(tag.find('<') == std::string_view::npos, html);
            const bool closing = !tag.empty() && tag.front() == '/';
            if (closing)
                tag.remove_prefix(1);
            const std::string_view name = tag.substr(0, tag.find(' '));
            FUZZ_CHECK(std::find(tags.begin(), tags.end(), name) != tags.end(), html);
            if (name != "br") {
                if (closing) {
                    FUZZ_CHECK(!open.empty() && open.back() == name, html);
                    open.pop_back();
                } else {
                    open.push_back(name);
                }
            }
            i = end + 1;
        } else if (c == '&') {
            bool known = false;
            for (const std::string_view entity : ENTITIES)
                known |= html.substr(i, entity.size()) == entity;
            FUZZ_CHECK(known, html);
            ++i;
        } else {
            FUZZ_CHECK(c != '>' && c != '"' && c != '\'', html);
            ++i;
        }
    }
    FUZZ_CHECK(open.empty(), html);
}

const std::vector<std::string_view> QT_TAGS = {"div", "span", "pre", "code", "b", "br"};
const std::vector<std::string_view> WEB_TAGS = {"span", "pre", "code", "b"};
const std::vector<std::string_view> TG_TAGS = {"pre", "code", "b"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t limit = input.byte();
    const std::string_view header = input.bytes(input.byte());
    const std::string_view text = input.rest();

    check_markup(format_hintwell_qt_html(text), QT_TAGS);
    check_markup(format_hintwell_web_html(text), WEB_TAGS);
    const std::string tg = format_hintwell_telegram_html(text);
    check_markup(tg, TG_TAGS);

    const std::string message = wrap_telegram_hintwell_message(header, text, limit);
    check_markup(message, TG_TAGS);
    // The header never carries markup of its own.
    const std::string escaped_header = escape_hintwell_html(header);
    FUZZ_CHECK(message.compare(0, escaped_header.size(), escaped_header) == 0 ||
                   header.find('\0') != std::string_view::npos,
               message);
    return 0;
}
