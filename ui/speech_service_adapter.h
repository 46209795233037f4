// The listening session's speech service over the service client: the one
// place that uploads utterances and reads hint streams. It owns the client,
// whose address and token every service call of the window uses.
#pragma once

#include <cstdint>
#include <string>

#include "client/api_client.h"
#include "listening/speech_service.h"

namespace hintwell {

class SpeechServiceAdapter : public SpeechService {
  public:
    SpeechServiceAdapter(const std::string& address, const std::string& token);

    // The address as typed (trimmed, without trailing slashes) and the token
    // trimmed; any thread.
    std::string address() const { return client_.address(); }
    std::string token() const { return client_.token(); }
    void set_address(const std::string& address);
    void set_token(const std::string& token);
    // For the window's other calls (sign-in, settings, roles).
    ServiceClient& client() { return client_; }

    bool ready() const override;
    std::uint64_t credentials_generation() const override { return client_.generation(); }
    void cancel_calls() override { calls_.cancel(); }
    void resume_calls() override { calls_.resume(); }
    TranscribeResult transcribe(const std::string& wav_bytes) override;
    HintResult stream_hint(const HintRequest& request, const HintCallbacks& callbacks) override;
    std::optional<SpeechError> clear_dialog() override;

  private:
    ServiceClient client_;
    // The session's own calls (uploads, streams, clearing), called off together.
    CallGroup calls_;
};

}  // namespace hintwell
