// The listening session's speech service over the service client: the one
// place that uploads utterances and reads hint streams. It also holds the
// address and the token that every service call of the window uses.
#pragma once

#include <mutex>
#include <string>

#include "listening/speech_service.h"

namespace hintwell {

class SpeechServiceAdapter : public SpeechService {
  public:
    SpeechServiceAdapter(std::string address, std::string token);

    // The address as typed (trimmed, without trailing slashes) and the token
    // trimmed; any thread.
    std::string address() const;
    std::string token() const;
    void set_address(const std::string& address);
    void set_token(const std::string& token);

    bool ready() const override;
    TranscribeResult transcribe(const std::string& wav_bytes) override;
    HintResult stream_hint(const HintRequest& request, const HintCallbacks& callbacks) override;
    std::optional<SpeechError> clear_dialog() override;

  private:
    mutable std::mutex mutex_;
    std::string address_;
    std::string token_;
};

}  // namespace hintwell
