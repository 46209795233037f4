// Which proxy a request to the service goes through, from what the
// environment and the system say. Pure: the Windows settings are read
// elsewhere (client/system_proxy.h) and handed in, so the whole mapping is
// tested on every system.
//
// The rules, first match wins:
//   1. this machine (a loopback host) is never reached through a proxy;
//   2. HTTPS_PROXY / https_proxy / ALL_PROXY / all_proxy set: curl's own
//      handling of those and of NO_PROXY, as curl users expect;
//   3. NO_PROXY / no_proxy naming the host: no proxy;
//   4. the system's proxy (Windows: the user's Internet Settings, or what
//      their PAC script or auto-detection gives for the address), unless its
//      bypass list names the host;
//   5. no proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hintwell {

// The proxy variables of the environment, as curl reads them.
struct ProxyEnvironment {
    std::optional<std::string> https_proxy;  // HTTPS_PROXY, https_proxy, ALL_PROXY or all_proxy
    std::optional<std::string> no_proxy;     // NO_PROXY or no_proxy

    static ProxyEnvironment from_process();
};

// The system's proxy for one address, in WinHTTP's terms.
struct SystemProxy {
    // "host:port", or a list of "[scheme=][scheme://]host[:port]" entries
    // separated by ";" or blanks ("http=a:80;https=b:8080"); empty: direct.
    std::string proxy;
    // Hosts that go direct: ";"-separated, "*" wildcards, "<local>" for
    // names without a dot.
    std::string bypass;
};

// What the request sets: CURLOPT_PROXY with this value when present ("" means
// no proxy at all); when absent, curl's own reading of the environment serves.
struct ProxyChoice {
    std::optional<std::string> curl_proxy;

    bool operator==(const ProxyChoice&) const = default;
};

ProxyChoice choose_proxy(std::string_view host, bool loopback, const ProxyEnvironment& env,
                         const std::optional<SystemProxy>& system);

// The proxy a WinHTTP proxy string names for HTTPS, as a curl proxy URL
// ("http://host:port", "socks4://host:port"); empty when it names none.
std::string proxy_for_https(std::string_view winhttp_proxy);
// Whether a WinHTTP bypass list names the host.
bool bypassed(std::string_view host, std::string_view bypass_list);
// Whether a NO_PROXY list (comma-separated names, a leading dot optional,
// "*" for all) names the host.
bool no_proxy_names(std::string_view host, std::string_view no_proxy);

}  // namespace hintwell
