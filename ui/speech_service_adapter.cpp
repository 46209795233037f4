#include "ui/speech_service_adapter.h"

#include <exception>

#include "client/api_client.h"
#include "common/log.h"
#include "common/text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// The failure being handled, as the pipeline tells it.
SpeechError current_failure() {
    try {
        throw;
    } catch (const HintwellApiError& error) {
        return {SpeechError::Kind::service, error.code, error.what()};
    } catch (const std::exception& error) {
        return {SpeechError::Kind::transport, std::nullopt, error.what()};
    } catch (...) {
        return {SpeechError::Kind::transport, std::nullopt, "неизвестная ошибка"};
    }
}

}  // namespace

SpeechServiceAdapter::SpeechServiceAdapter(std::string address, std::string token) {
    set_address(address);
    set_token(token);
}

std::string SpeechServiceAdapter::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

std::string SpeechServiceAdapter::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void SpeechServiceAdapter::set_address(const std::string& address) {
    const std::string normalised = strip_trailing_slashes(trim(address));
    std::lock_guard lock(mutex_);
    address_ = normalised;
}

void SpeechServiceAdapter::set_token(const std::string& token) {
    const std::string trimmed = trim(token);
    std::lock_guard lock(mutex_);
    token_ = trimmed;
}

bool SpeechServiceAdapter::ready() const {
    std::lock_guard lock(mutex_);
    return !address_.empty() && !token_.empty();
}

TranscribeResult SpeechServiceAdapter::transcribe(const std::string& wav_bytes) {
    TranscribeResult result;
    try {
        const auto answer =
            read_transcription(transcribe_hintwell(address(), token(), wav_bytes, "ru"));
        result.transcript = {trim(answer.text), answer.charged_credits, answer.duration_seconds};
    } catch (...) {
        result.error = current_failure();
    }
    return result;
}

HintResult SpeechServiceAdapter::stream_hint(const HintRequest& request,
                                             const HintCallbacks& callbacks) {
    HintResult result;
    try {
        result.text = stream_hintwell(
            address(), token(), request.transcript, request.session_id, request.model_key,
            request.output_mode,
            [&](const std::string& so_far) {
                if (callbacks.on_draft)
                    callbacks.on_draft(so_far);
            },
            [&](const nlohmann::json& done) {
                std::string name;
                if (done.is_object() && done.contains("model_name") &&
                    done["model_name"].is_string()) {
                    name = done["model_name"].get<std::string>();
                }
                if (callbacks.on_done)
                    callbacks.on_done(name);
            },
            [&](const std::string& message) {
                if (callbacks.on_error_event)
                    callbacks.on_error_event(message);
            });
    } catch (...) {
        result.error = current_failure();
        if (result.error->kind == SpeechError::Kind::transport)
            logger.exception("stream failed");
        result.text.clear();
    }
    return result;
}

std::optional<SpeechError> SpeechServiceAdapter::clear_dialog() {
    try {
        clear_hintwell_dialog(address(), token());
    } catch (...) {
        return current_failure();
    }
    return std::nullopt;
}

}  // namespace hintwell
