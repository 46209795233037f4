// The system's proxy for the service's address. On Windows: the user's
// Internet Settings (WinHttpGetIEProxyConfigForCurrentUser) and, where those
// name a PAC script or ask for auto-detection, what WinHttpGetProxyForUrl
// makes of it for the address. Each host is asked once per ten minutes, since
// auto-detection may take seconds. Elsewhere there is none: curl users set
// the proxy variables (client/proxy_choice.h).
#pragma once

#include <optional>
#include <string>

#include "client/proxy_choice.h"

namespace hintwell {

std::optional<SystemProxy> system_proxy_for(const std::string& url, const std::string& host);

}  // namespace hintwell
