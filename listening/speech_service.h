// What the listening pipeline needs from the Hintwell service: speech to
// text, the hint stream and the clearing of the dialog. Failures come back as
// values of the pipeline's own kind, so nothing here knows the client's types.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hintwell {

struct SpeechError {
    // service: the service said no (a status, an error event, a refusal
    // before sending); transport: no usable answer arrived.
    enum class Kind { service, transport };
    Kind kind = Kind::transport;
    std::optional<int> code;  // the service's code: the HTTP status, 402 for credits
    std::string message;      // for the user, as it stands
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
    virtual TranscribeResult transcribe(const std::string& wav_bytes) = 0;
    virtual HintResult stream_hint(const HintRequest& request, const HintCallbacks& callbacks) = 0;
    // Absent on success.
    virtual std::optional<SpeechError> clear_dialog() = 0;
};

}  // namespace hintwell
