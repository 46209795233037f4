// The three delivery channels of a hint. The service client defines this
// record beside its calls; until that header is part of the build, the window
// carries the same shape itself.
#pragma once

#if __has_include("client/api_client.h")
#include "client/api_client.h"
#else
namespace hintwell {
struct DeliveryTargets {
    bool desktop = true;
    bool web = true;
    bool telegram = true;

    bool operator==(const DeliveryTargets&) const = default;
};
}  // namespace hintwell
#endif
