/*
 * Picks the proxy setting for one request by testing the rules in order and returning at the first
 * that decides. choose_proxy() drives it: no_proxy_names() and bypassed() check the host against
 * the two kinds of exception list, and proxy_for_https() turns the system's string into a curl
 * URL. Nothing is kept between calls, and only from_process() reads the environment.
 */
#include "client/proxy_choice.h"

#include <vector>

#include "common/env.h"

namespace hintwell {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

// The pieces of `text` between any of `separators`, without empty ones.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Clipping to the size lets the last piece end without a separator; start then passes the
        // size and the loop stops. "a;;b" gives "a" and "b". The pieces point into `text`, which
        // must outlive them.
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// '*' matches any run of characters; the rest compares as it is.
bool glob_match(std::string_view pattern, std::string_view text) {
    // On a mismatch the last '*' takes one more character and matching restarts after it; earlier
    // stars need no second try. With "*.lan" and "a.b.lan", the first '.' matches but 'l' meets
    // 'b', so the star grows until it covers "a.b".
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so "10.*" accepts "10.".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::optional<std::string> first_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto value = get_env_nonempty(name))
            return value;
    }
    return std::nullopt;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::from_process() {
    ProxyEnvironment env;
    // The order is the precedence: HTTPS_PROXY hides ALL_PROXY when both are set.
    env.https_proxy = first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    env.no_proxy = first_env({"NO_PROXY", "no_proxy"});
    return env;
}

std::string proxy_for_https(std::string_view winhttp_proxy) {
    std::string generic;
    std::string socks;
    for (const std::string_view entry : split(winhttp_proxy, "; \t")) {
        const auto equals = entry.find('=');
        std::string scheme =
            equals == std::string_view::npos ? "" : lowered(entry.substr(0, equals));
        std::string_view address =
            equals == std::string_view::npos ? entry : entry.substr(equals + 1);
        if (address.empty())
            continue;
        // The proxy itself is spoken to in plain HTTP (CONNECT) unless the
        // entry names its own scheme.
        const std::string url = address.find("://") == std::string_view::npos
                                    ? "http://" + std::string(address)
                                    : std::string(address);
        if (scheme == "https")
            return url;
        if (scheme.empty() && generic.empty())
            generic = url;
        if (scheme == "socks" && socks.empty())
            socks = "socks4://" + std::string(address);
    }
    return generic.empty() ? socks : generic;
}

bool bypassed(std::string_view host, std::string_view bypass_list) {
    const std::string name = lowered(host);
    for (const std::string_view entry : split(bypass_list, "; \t,")) {
        const std::string pattern = lowered(entry);
        if (pattern == "<local>") {
            // The colon test keeps IPv6 addresses such as fe80::1, which have no dot either, from
            // counting as local names.
            if (name.find('.') == std::string::npos && name.find(':') == std::string::npos)
                return true;
            continue;
        }
        if (glob_match(pattern, name))
            return true;
    }
    return false;
}

bool no_proxy_names(std::string_view host, std::string_view no_proxy) {
    const std::string name = lowered(host);
    for (const std::string_view entry : split(no_proxy, ", \t")) {
        if (entry == "*")
            return true;
        std::string suffix = lowered(entry);
        // front() is valid because split() drops empty pieces.
        if (suffix.front() == '.')
            suffix.erase(0, 1);
        // A lone "." ends up here; as an empty suffix it would match any host written with a
        // trailing dot.
        if (suffix.empty())
            continue;
        // A suffix counts only at a label boundary: "example.com" covers "api.example.com" but not
        // "badexample.com", where the character before it is 'd'. The size test keeps that index
        // from wrapping below zero.
        if (name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                               name[name.size() - suffix.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

ProxyChoice choose_proxy(std::string_view host, bool loopback, const ProxyEnvironment& env,
                         const std::optional<SystemProxy>& system) {
    if (loopback)
        return {std::string()};
    // Must come before the NO_PROXY test: with no value set, curl applies both variables itself.
    if (env.https_proxy)
        return {std::nullopt};
    if (env.no_proxy && no_proxy_names(host, *env.no_proxy))
        return {std::string()};
    if (system && !bypassed(host, system->bypass)) {
        std::string proxy = proxy_for_https(system->proxy);
        // A system string that names no proxy for HTTPS falls through to the direct answer.
        if (!proxy.empty())
            return {std::move(proxy)};
    }
    return {std::string()};
}

}  // namespace hintwell
