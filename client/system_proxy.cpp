/*
 * Finds the proxy through WinHTTP and keeps each host's answer, failures included, in a map that
 * callers share under a mutex. system_proxy_for() looks there first and calls ask_windows() when
 * it finds no fresh entry. That function starts from the manual settings and lets a successful
 * auto-configuration replace them. An absent result means the settings could not be read, while an
 * empty SystemProxy means no proxy. Off Windows the result is always absent.
 */
#include "client/system_proxy.h"

#if defined(_WIN32)

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <map>
#include <mutex>

#include "common/log.h"
#include "common/win32.h"

namespace hintwell {
namespace {

constexpr Logger proxy_log{"api_client"};
constexpr auto KEPT_FOR = std::chrono::minutes(10);

// Takes a string WinHTTP allocated and frees it.
std::string take(LPWSTR text) {
    if (!text)
        return {};
    std::string out = wide_to_utf8(text);
    GlobalFree(text);
    return out;
}

std::optional<SystemProxy> ask_windows(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie))
        return std::nullopt;
    // All three strings are taken before the next return, since the caller has to free each of
    // them.
    SystemProxy proxy{take(ie.lpszProxy), take(ie.lpszProxyBypass)};
    const std::string pac = take(ie.lpszAutoConfigUrl);
    if (!ie.fAutoDetect && pac.empty())
        return proxy;

    HINTERNET session = WinHttpOpen(L"Hintwell", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        return proxy;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // The options hold only a pointer to this string, so it must outlive the WinHttpGetProxyForUrl
    // call.
    const std::wstring pac_url = utf8_to_wide(pac);
    // Where a script is named and auto-detection is on too, only the named script is tried.
    if (!pac.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = pac_url.c_str();
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (WinHttpGetProxyForUrl(session, utf8_to_wide(url).c_str(), &options, &info)) {
        // Both strings are taken before the access type is looked at, so they are freed in either
        // case.
        const std::string named = take(info.lpszProxy);
        const std::string bypass = take(info.lpszProxyBypass);
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
            proxy = {named, bypass};
        else
            proxy = {};  // the script says DIRECT
    } else {
        // No script found or it failed: the manual settings, if any, serve.
        proxy_log.info("proxy auto-configuration gave nothing: " +
                       win32_error_text(GetLastError()));
    }
    WinHttpCloseHandle(session);
    return proxy;
}

}  // namespace

std::optional<SystemProxy> system_proxy_for(const std::string& url, const std::string& host) {
    struct Kept {
        std::optional<SystemProxy> proxy;
        std::chrono::steady_clock::time_point at;
    };
    static std::mutex lock;
    static std::map<std::string, Kept> kept;
    // Taken before Windows is asked, so the age includes the query: after one of 5 seconds the
    // entry serves for another 9 minutes 55.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard hold(lock);
        const auto it = kept.find(host);
        if (it != kept.end() && now - it->second.at < KEPT_FOR)
            return it->second.proxy;
    }
    // The lock is not held during this slow call, so lookups of other hosts need not wait. Two
    // threads that miss the same host may both ask; the later store stays.
    std::optional<SystemProxy> proxy = ask_windows(url);
    std::lock_guard hold(lock);
    kept[host] = {proxy, now};
    return proxy;
}

}  // namespace hintwell

#else

namespace hintwell {

std::optional<SystemProxy> system_proxy_for(const std::string&, const std::string&) {
    return std::nullopt;
}

}  // namespace hintwell

#endif
