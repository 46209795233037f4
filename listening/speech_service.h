// What the listening pipeline needs from the Hintwell service: speech to
// text, the hint stream and the clearing of the dialog. Failures come back as
// values of the pipeline's own kind, so nothing here knows the client's types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace hintwell {

struct SpeechError {
    // service: the service said no (a status, an error event, a refusal
    // before sending); transport: no usable answer arrived; cancelled: the
    // call was called off (cancel_calls).
    enum class Kind { service, transport, cancelled };
    Kind kind = Kind::transport;
    std::optional<int> code;  // the service's code: the HTTP status, 402 for credits
    std::string message;      // for the user, as it stands
    // The service answered 401: it no longer takes the token.
    bool token_rejected = false;
};

struct SpeechTranscript {
    std::string text;  // trimmed
    std::optional<double> charged_credits;
    std::optional<double> duration_seconds;
};

struct TranscribeResult {
    SpeechTranscript transcript;
    std::optional<SpeechError> error;
};

struct HintRequest {
    std::string transcript;
    std::string session_id;
    std::string model_key;
    std::string output_mode;
};

// Called on the streaming thread while the answer arrives.
struct HintCallbacks {
    std::function<void(const std::string& so_far)> on_draft;
    // The done event's model name; empty when it named none.
    std::function<void(const std::string& model_name)> on_done;
    std::function<void(const std::string& message)> on_error_event;
};

struct HintResult {
    std::string text;  // the full answer; empty when the stream failed
    std::optional<SpeechError> error;
};

class SpeechService {
  public:
    virtual ~SpeechService() = default;
    // Signed in, with an address to call: whether anything may go out.
    virtual bool ready() const = 0;
    // Changes whenever the address or the token does: the calls made under
    // one value went out with the same ones.
    virtual std::uint64_t credentials_generation() const = 0;
    // Calls off the calls under way and those made until resume_calls():
    // they end with Kind::cancelled, one under way within about a second.
    virtual void cancel_calls() = 0;
    virtual void resume_calls() = 0;
    virtual TranscribeResult transcribe(const std::string& wav_bytes) = 0;
    virtual HintResult stream_hint(const HintRequest& request, const HintCallbacks& callbacks) = 0;
    // Absent on success.
    virtual std::optional<SpeechError> clear_dialog() = 0;
};

}  // namespace hintwell
