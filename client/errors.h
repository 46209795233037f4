// The service client's one error type. `kind` says what went wrong; callers
// tell the service's (or the client's own) refusal apart from everything else
// and show what() of either unchanged.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace hintwell {

enum class ErrorKind {
    // The service said no (a status other than 200, a stream "error" event),
    // or the client would not send: a malformed sign-in code, a plain http://
    // address of another machine, a token that would break the headers.
    Refused,
    // No usable answer: no connection, name resolution, TLS set-up, a stream
    // cut short, or a request that may have reached the service before its
    // connection died (never sent twice).
    Transport,
    // Connecting, or one wait for data, took longer than the time-out.
    TimedOut,
    // The server's certificate was refused: unknown CA, wrong name, expired,
    // too weak a signature.
    Untrusted,
    // A 200 answer whose body is not a JSON object, or that is too large.
    BadAnswer,
    // The caller called the request off (CallGroup) before it ended.
    Cancelled,
};

class HintwellApiError : public std::runtime_error {
  public:
    // A refusal: what() is the message for the user.
    explicit HintwellApiError(const std::string& message, std::optional<int> code = std::nullopt)
        : HintwellApiError(ErrorKind::Refused, message, code) {}
    HintwellApiError(ErrorKind kind, const std::string& message,
                     std::optional<int> code = std::nullopt)
        : std::runtime_error(message), kind(kind), code(code) {}

    std::string message() const { return what(); }
    bool refused() const { return kind == ErrorKind::Refused; }

    ErrorKind kind;
    // For a refusal: the HTTP status, 400 for a malformed sign-in code, 402
    // for missing credits, or the code of a stream error event; otherwise absent.
    std::optional<int> code;
};

// The error when it is a refusal (see ErrorKind::Refused), else null: lets a
// caller that catches std::exception show the two kinds differently.
inline const HintwellApiError* service_refusal(const std::exception& error) {
    const auto* api = dynamic_cast<const HintwellApiError*>(&error);
    return api && api->refused() ? api : nullptr;
}

inline constexpr const char* CANCELLED_MESSAGE = "Запрос отменён";

inline constexpr const char* INSECURE_ADDRESS_MESSAGE =
    "Небезопасный адрес API (http://) — нужен https://";

}  // namespace hintwell
