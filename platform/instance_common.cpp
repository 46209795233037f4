// The request lines, the same on every system.
#include "platform/instance.h"

namespace hintwell {

std::string_view instance_request_text(InstanceRequest request) {
    return request == InstanceRequest::quit ? "quit" : "show";
}

std::optional<InstanceRequest> parse_instance_request(std::string_view line) {
    // Strips trailing line ends in whatever mix, so "show\r\n" and "show" parse alike. Matching is
    // exact: an empty line, "Show" or "show " gives nullopt.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line == "show")
        return InstanceRequest::show;
    if (line == "quit")
        return InstanceRequest::quit;
    return std::nullopt;
}

}  // namespace hintwell
