// The Hintwell service client: every HTTP call to the service, as the methods
// of a ServiceClient that holds the service address and the bearer token.
// Each call sends exactly one request and returns the decoded JSON object of
// the answer, or throws HintwellApiError (client/errors.h) whose kind says
// what failed:
//   - Refused: a status other than 200, a stream "error" event, or, before
//     anything is sent, a malformed sign-in code or a plain http:// address
//     of another machine;
//   - Transport, TimedOut, Untrusted: no connection, name resolution, TLS, a
//     time-out, a stream cut short, with curl's message;
//   - BadAnswer: a 200 answer whose body is not a JSON object.
// A ServiceClient may be used from any number of threads at once; each call
// takes the address and token as they are when it starts. Connections to the
// service stay open between calls, at most one per call that can run at once
// (MAX_KEPT_CONNECTIONS); they are closed when the token or the address
// changes (a sign-out too), when the client ends, and, within a couple of
// seconds and without waiting for the next call, when the service has closed
// its side or they have been idle too long to be used again. A request that meets a
// kept connection the service has just closed goes out again on a fresh one
// once, unless it is a POST whose body may already have reached the service
// (an upload it bills, a hint, a new role, a sign-in code): that one fails
// instead of reaching the service twice.
//
// Transport rules shared by all calls: redirects are never followed; TLS is
// verified (HINTWELL_CA_BUNDLE, when set, names the CA bundle file to trust
// instead of the system store); `timeout` bounds connecting and
// every wait for data, never the call as a whole; plain http:// is accepted
// only for loopback hosts (127.0.0.0/8, ::1, localhost), which never go
// through a proxy. The token and the sign-in code appear in no message or log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/answers.h"
#include "client/errors.h"
#include "client/sse_reader.h"
#include "common/durations.h"

namespace hintwell {

inline constexpr Seconds DEFAULT_API_TIMEOUT{20.0};
inline constexpr Seconds TRANSCRIBE_TIMEOUT{60.0};
inline constexpr Seconds STREAM_TIMEOUT{120.0};
// Three transcriptions and one hint stream may run at once.
inline constexpr std::size_t MAX_KEPT_CONNECTIONS = 4;
inline constexpr const char* AUTH_CODE_MESSAGE = "Код должен быть из 6 цифр";
inline constexpr const char* BAD_TOKEN_MESSAGE = "Токен содержит недопустимые символы";

// What save_hintwell_settings sends: only the members that are given.
struct SettingsUpdate {
    std::optional<std::string> output_mode = std::nullopt;
    std::optional<std::string> system_prompt = std::nullopt;
    bool reset_prompt = false;  // true: sends reset_prompt and never system_prompt
    std::optional<DeliveryTargets> targets = std::nullopt;
    std::optional<std::string> roles_storage = std::nullopt;
};

// Requests that their owner can call off together, from any thread. While
// the group is cancelled, a request made under it ends with
// ErrorKind::Cancelled: one not sent yet at once, one under way at curl's
// next progress report (within about a second, also while the service says
// nothing). resume() lets the requests made after it go out again.
class CallGroup {
  public:
    void cancel() noexcept { cancelled_.store(true); }
    void resume() noexcept { cancelled_.store(false); }
    bool cancelled() const noexcept { return cancelled_.load(); }

  private:
    std::atomic<bool> cancelled_{false};
};

class ServiceClient {
  public:
    explicit ServiceClient(std::string api_base = {}, std::string bearer_token = {});
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    void set_address(std::string api_base);
    void set_token(std::string bearer_token);  // empty: signed out
    std::string address() const;
    std::string token() const;
    // Counts the changes of the address or the token: calls made under the
    // same number went out with the same ones.
    std::uint64_t generation() const;
    // Kept connections waiting for the next call.
    std::size_t kept_connections() const;

    // ---- JSON calls --------------------------------------------------------

    nlohmann::json fetch_hintwell_models(Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json fetch_hintwell_settings(Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json save_hintwell_settings(const SettingsUpdate& update,
                                          Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json fetch_hintwell_roles(Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json create_hintwell_role(const std::string& title,
                                        const std::optional<std::string>& prompt = std::nullopt,
                                        Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json update_hintwell_role(const std::string& role_id,
                                        const std::optional<std::string>& title = std::nullopt,
                                        const std::optional<std::string>& prompt = std::nullopt,
                                        Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json delete_hintwell_role(const std::string& role_id,
                                        Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json clear_hintwell_dialog(Seconds timeout = DEFAULT_API_TIMEOUT,
                                         const CallGroup* group = nullptr);

    // Keeps only the digits of `code`; anything but six of them is refused
    // with "Код должен быть из 6 цифр" (code 400) and nothing is sent. Sends
    // no token.
    nlohmann::json verify_auth_code(std::string_view code, Seconds timeout = DEFAULT_API_TIMEOUT);
    nlohmann::json fetch_auth_me(Seconds timeout = DEFAULT_API_TIMEOUT);
    // Never fails: every failure is logged at debug level ("logout request failed").
    void logout_auth(Seconds timeout = DEFAULT_API_TIMEOUT) noexcept;

    // ---- transcription and hint stream -----------------------------------
    // These two and clear_hintwell_dialog end as Cancelled when their group
    // (if any) is called off.

    // Uploads one WAV utterance (multipart: "language", then "file" as
    // "chunk.wav", audio/wav). 402 is refused with the credits message; any
    // other status than 200 with "STT HTTP {status}: {body}".
    nlohmann::json transcribe_hintwell(std::string_view wav_bytes,
                                       const std::string& language = "ru",
                                       Seconds timeout = TRANSCRIBE_TIMEOUT,
                                       const CallGroup* group = nullptr);

    // Posts the transcript and reads the server-sent events until the service
    // closes the stream; returns the full answer. on_delta gets the whole
    // text so far after every "delta" event, on_done the "done" event,
    // on_error the message of an "error" event just before the call fails.
    // Callbacks run on the calling thread; an exception from one ends the
    // call with it.
    std::string stream_hintwell(const std::string& transcript, const std::string& session_id,
                                const std::optional<std::string>& model_key = std::nullopt,
                                const std::optional<std::string>& output_mode = std::nullopt,
                                const DeltaCallback& on_delta = {},
                                const DoneCallback& on_done = {},
                                const ErrorCallback& on_error = {},
                                Seconds timeout = STREAM_TIMEOUT, const CallGroup* group = nullptr);

    // Kept connections, as curl handles (client/api_client.cpp).
    class Pool;

  private:
    // What one call works with.
    struct Credentials {
        std::string api_base;
        std::string bearer_token;
        std::shared_ptr<Pool> pool;
    };
    Credentials credentials() const;
    // Closes the kept connections now; those in use close when their call ends.
    void retire_pool();

    mutable std::mutex lock_;
    std::string api_base_;
    std::string bearer_token_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<Pool> pool_;
};

// ---- request building (pure) -----------------------------------------------

// api_base without its trailing slashes, then the path.
std::string build_api_url(std::string_view api_base, std::string_view path);
// Every byte outside A-Z a-z 0-9 "-._~" as %XX, so the result is one segment.
std::string percent_encode_path_segment(std::string_view text);
// The ASCII digits of a sign-in code as typed.
std::string auth_code_digits(std::string_view code);
nlohmann::ordered_json settings_update_body(const SettingsUpdate& update);
nlohmann::ordered_json hint_request_body(const std::string& transcript,
                                         const std::string& session_id,
                                         const std::optional<std::string>& model_key,
                                         const std::optional<std::string>& output_mode);

// Whether the URL is plain http:// to a host that is not a loopback address
// (a URL without a scheme counts as http://, as curl reads it).
bool is_insecure_address(const std::string& url);
bool is_loopback_host(std::string_view host);

}  // namespace hintwell
