// The service client's error types. Callers tell HintwellApiError (the
// service said no, or the client refused to send) apart from everything else
// and show what() of either unchanged.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace hintwell {

// A failure the service reported: a status other than 200, a stream "error"
// event, or a malformed sign-in code. what() is the message for the user.
class HintwellApiError : public std::runtime_error {
  public:
    explicit HintwellApiError(const std::string& message, std::optional<int> code = std::nullopt)
        : std::runtime_error(message), code(code) {}

    std::string message() const { return what(); }

    // The HTTP status, 400 for a malformed code, 402 for missing credits, or
    // the code of a stream error event; absent otherwise.
    std::optional<int> code;
};

// The address is plain http:// to a host other than this machine. Refused
// before anything is sent, since the token or the sign-in code would cross the
// network in the clear. A HintwellApiError without a code, so callers show it
// like any other refusal.
class HintwellInsecureAddressError : public HintwellApiError {
  public:
    HintwellInsecureAddressError();
};

// No usable answer arrived: connection, name resolution, TLS, time-out, or a
// stream cut short. what() is curl's own message.
class HintwellTransportError : public std::runtime_error {
  public:
    HintwellTransportError(const std::string& message, int curl_code)
        : std::runtime_error(message), curl_code_(curl_code) {}

    int curl_code() const { return curl_code_; }

  private:
    int curl_code_;
};

// A 200 answer whose body is not a JSON object (or is too large to take in).
class HintwellDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* INSECURE_ADDRESS_MESSAGE =
    "Небезопасный адрес API (http://) — нужен https://";

inline HintwellInsecureAddressError::HintwellInsecureAddressError()
    : HintwellApiError(INSECURE_ADDRESS_MESSAGE) {}

}  // namespace hintwell
