// The mapping from proxy settings to what a request sets, as a table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/proxy_choice.h"

namespace hintwell {
namespace {

// The order of precedence is what the table fixes. Loopback hosts go direct whatever is set, then
// HTTPS_PROXY leaves the decision to curl, then NO_PROXY can rule out the system proxy, and only
// after that do the system's own bypass list and server list count.
TEST(ProxyChoice, SettingsToCurlProxy) {
    struct Case {
        const char* title;
        std::string host;
        bool loopback;
        ProxyEnvironment env;
        std::optional<SystemProxy> system;
        // An empty string differs from an absent value: it tells curl to use no proxy at all, even
        // if the environment names one.
        std::optional<std::string> curl_proxy;  // absent: curl reads the environment
    };
    // The second string is the bypass list, split at semicolons. Its wildcards cover the whole
    // host name, so *.corp.example matches svc.corp.example, and <local> matches names without a
    // dot.
    const SystemProxy company{"proxy.corp:3128", "<local>;*.corp.example;10.*"};
    const std::vector<Case> cases = {
        {"nothing set", "hintwell.app", false, {}, std::nullopt, ""},
        {"system proxy", "hintwell.app", false, {}, company, "http://proxy.corp:3128"},
        {"system proxy, empty", "hintwell.app", false, {}, SystemProxy{}, ""},
        {"loopback never", "127.0.0.1", true, {"http://env:1", std::nullopt}, company, ""},
        {"HTTPS_PROXY wins over the system",
         "hintwell.app",
         false,
         {"http://env:1", std::nullopt},
         company,
         std::nullopt},
        {"HTTPS_PROXY with NO_PROXY: curl decides both",
         "hintwell.app",
         false,
         {"http://env:1", "hintwell.app"},
         company,
         std::nullopt},
        {"NO_PROXY names the host",
         "api.hintwell.app",
         false,
         {std::nullopt, "hintwell.app"},
         company,
         ""},
        {"NO_PROXY with a leading dot",
         "api.hintwell.app",
         false,
         {std::nullopt, ".hintwell.app"},
         company,
         ""},
        {"NO_PROXY *", "hintwell.app", false, {std::nullopt, "*"}, company, ""},
        {"NO_PROXY names another host",
         "hintwell.app",
         false,
         {std::nullopt, "nothintwell.app"},
         company,
         "http://proxy.corp:3128"},
        {"bypass <local>: a name without a dot", "intranet", false, {}, company, ""},
        {"bypass wildcard", "svc.corp.example", false, {}, company, ""},
        {"bypass address prefix", "10.1.2.3", false, {}, company, ""},
        {"bypass is not a suffix match",
         "hintwell.app.corp",
         false,
         {},
         company,
         "http://proxy.corp:3128"},
        {"per-scheme list: the https entry",
         "hintwell.app",
         false,
         {},
         SystemProxy{"http=web:80;https=secure:8443;ftp=f:21", ""},
         "http://secure:8443"},
        {"per-scheme list without https: a plain entry",
         "hintwell.app",
         false,
         {},
         SystemProxy{"ftp=f:21 any:8080", ""},
         "http://any:8080"},
        {"http entry alone is not for https",
         "hintwell.app",
         false,
         {},
         SystemProxy{"http=web:80", ""},
         ""},
        {"socks only",
         "hintwell.app",
         false,
         {},
         SystemProxy{"socks=sock:1080", ""},
         "socks4://sock:1080"},
        {"entry with its own scheme",
         "hintwell.app",
         false,
         {},
         SystemProxy{"https=https://tls-proxy:443", ""},
         "https://tls-proxy:443"},
        {"PAC answer with two proxies: the first",
         "hintwell.app",
         false,
         {},
         SystemProxy{"first:8080; second:8080", ""},
         "http://first:8080"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_proxy(c.host, c.loopback, c.env, c.system).curl_proxy, c.curl_proxy)
            << c.title;
    }
}

}  // namespace
}  // namespace hintwell
