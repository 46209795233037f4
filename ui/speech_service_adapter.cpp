/*
 * Puts the service client behind the interface of the listening session and turns its exceptions
 * into result values. Each session call passes the shared call group, so cancel_calls() reaches
 * uploads, streams and clearing together, while calls made through client() stay outside it.
 * Whatever a call throws is sorted by current_failure() into a service refusal, a cancellation or
 * a transport failure.
 */
#include "ui/speech_service_adapter.h"

#include <exception>

#include "client/api_client.h"
#include "common/log.h"
#include "common/text.h"

namespace hintwell {
namespace {

constexpr Logger logger{"overlay"};

// The failure being handled, as the pipeline tells it. `answered` is false
// when the failure is a stream's error event, whose code is the event's own
// and not the answer's status.
SpeechError current_failure(bool answered = true) {
    try {
        // Rethrows the exception being handled in order to sort it by type, so this may be called
        // only from inside a catch block; elsewhere the bare throw would end the program.
        throw;
    } catch (const HintwellApiError& error) {
        // Only a refusal is the service's word; the rest never got an answer.
        if (error.refused()) {
            SpeechError failure{SpeechError::Kind::service, error.code, error.what()};
            failure.token_rejected = answered && error.code == 401;
            return failure;
        }
        if (error.kind == ErrorKind::Cancelled)
            return {SpeechError::Kind::cancelled, std::nullopt, error.what()};
        return {SpeechError::Kind::transport, std::nullopt, error.what()};
    } catch (const std::exception& error) {
        return {SpeechError::Kind::transport, std::nullopt, error.what()};
    } catch (...) {
        return {SpeechError::Kind::transport, std::nullopt, "неизвестная ошибка"};
    }
}

}  // namespace

SpeechServiceAdapter::SpeechServiceAdapter(const std::string& address, const std::string& token) {
    // Uses the setters so that initial values are trimmed the same way as later ones.
    set_address(address);
    set_token(token);
}

void SpeechServiceAdapter::set_address(const std::string& address) {
    client_.set_address(strip_trailing_slashes(trim(address)));
}

void SpeechServiceAdapter::set_token(const std::string& token) {
    client_.set_token(trim(token));
}

bool SpeechServiceAdapter::ready() const {
    // Both values were trimmed when set, so a token of spaces alone counts as missing.
    return !client_.address().empty() && !client_.token().empty();
}

TranscribeResult SpeechServiceAdapter::transcribe(const std::string& wav_bytes) {
    TranscribeResult result;
    try {
        const auto answer = read_transcription(
            client_.transcribe_hintwell(wav_bytes, "ru", TRANSCRIBE_TIMEOUT, &calls_));
        result.transcript = {trim(answer.text), answer.charged_credits, answer.duration_seconds};
    } catch (...) {
        result.error = current_failure();
    }
    return result;
}

HintResult SpeechServiceAdapter::stream_hint(const HintRequest& request,
                                             const HintCallbacks& callbacks) {
    HintResult result;
    bool error_event = false;
    try {
        result.text = client_.stream_hintwell(
            request.transcript, request.session_id, request.model_key, request.output_mode,
            [&](const std::string& so_far) {
                if (callbacks.on_draft)
                    callbacks.on_draft(so_far);
            },
            [&](const nlohmann::json& done) {
                std::string name;
                // A missing or non-text model name is passed on as an empty string; on_done still
                // runs.
                if (done.is_object() && done.contains("model_name") &&
                    done["model_name"].is_string()) {
                    name = done["model_name"].get<std::string>();
                }
                if (callbacks.on_done)
                    callbacks.on_done(name);
            },
            [&](const std::string& message) {
                // Remembered for the catch block: a 401 carried by an error event must not mark
                // the token as rejected, while a 401 that refuses the request does.
                error_event = true;
                if (callbacks.on_error_event)
                    callbacks.on_error_event(message);
            },
            STREAM_TIMEOUT, &calls_);
    } catch (...) {
        result.error = current_failure(!error_event);
        if (result.error->kind == SpeechError::Kind::transport)
            logger.exception("stream failed");
        // A failed stream returns an error and no text; drafts already passed to on_draft are not
        // taken back.
        result.text.clear();
    }
    return result;
}

std::optional<SpeechError> SpeechServiceAdapter::clear_dialog() {
    try {
        client_.clear_hintwell_dialog(DEFAULT_API_TIMEOUT, &calls_);
    } catch (...) {
        return current_failure();
    }
    return std::nullopt;
}

}  // namespace hintwell
