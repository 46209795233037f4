// Shared pieces of the service client's integration tests: a stand-in per
// test, WAV bytes, and environment variables set for one scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "client/api_client.h"
#include "common/env.h"
#include "support/wav_reader.h"
#include "tools/standin/standin_server.h"

namespace hintwell {

inline void PrintTo(ErrorKind kind, std::ostream* out) {
    static const char* const names[] = {"Refused",   "Transport", "TimedOut",
                                        "Untrusted", "BadAnswer", "Cancelled"};
    *out << names[static_cast<int>(kind)];
}

}  // namespace hintwell

namespace hintwell::test {

using standin::Response;
using standin::StandinServer;
using std::chrono::milliseconds;

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(get_env(name_)) {
        value ? set_env(name_, *value) : unset_env(name_);
    }
    ~ScopedEnv() { saved_ ? set_env(name_, *saved_) : unset_env(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Polls `condition` until it holds or `limit` has passed; whether it held.
template <class Condition>
bool wait_for(Condition&& condition, milliseconds limit = milliseconds{5000}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds{10});
    }
    return true;
}

// What a call ended with: the kind of its error, or nothing when it returned.
template <class Call>
std::optional<ErrorKind> failure_kind(Call&& call) {
    try {
        call();
    } catch (const HintwellApiError& error) {
        return error.kind;
    }
    return std::nullopt;
}

// The stand-in as it starts by default, but dripping its hint stream fast.
inline standin::Options fast_options() {
    standin::Options options;
    options.drip_delay = milliseconds{1};
    return options;
}

class ClientTest : public ::testing::Test {
  protected:
    StandinServer server{fast_options()};
    std::string base = server.url();
    std::string token = server.options().token;
};

}  // namespace hintwell::test
