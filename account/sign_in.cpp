/*
 * Moves one account between waiting for its token, signed in and signed out. Requests made while
 * the token is pending are only noted as flags or queued actions, and take_token() starts them
 * once it has arrived. The workers for restore, sign-in, expiry and sign-out all end in adopt() or
 * forget(), which change the client's token first, then the id and credits under the mutex, and
 * then report the account. Events, hooks and service calls run with the mutex released, because
 * account() and the handlers' other calls take it again.
 */
#include "account/sign_in.h"

#include <exception>

#include "client/answers.h"
#include "common/env.h"
#include "common/error_text.h"
#include "common/text.h"
#include "state/session_store.h"

namespace hintwell {
namespace {

// A chat id in decimal for the log pane; a dash when there is none.
std::string id_text(const std::optional<std::int64_t>& id) {
    return id ? std::to_string(*id) : std::string("—");
}

}  // namespace

// The client's token is copied now, so restore() checks the session known at construction unless
// take_token() replaces it.
SignIn::SignIn(ServiceClient& client, AccountEvents& events,
               std::optional<std::int64_t> saved_chat_id, Hooks hooks)
    : client_(client),
      events_(events),
      hooks_(std::move(hooks)),
      initial_token_(client.token()),
      saved_chat_id_(saved_chat_id),
      chat_id_(saved_chat_id) {}

SignIn::~SignIn() {
    shutdown();
}

// The waiting requests are dropped first, so a token that arrives later has nothing to start. The
// join runs without the lock because workers take mutex_ to finish and would otherwise deadlock
// with it.
void SignIn::shutdown() {
    {
        std::lock_guard lock(mutex_);
        restore_waits_ = sign_out_waits_ = false;
        when_token_known_.clear();
    }
    workers_.join_all();
}

std::string SignIn::bot_username(std::string_view built_in) {
    std::string name =
        trim(get_env_nonempty("HINTWELL_BOT_USERNAME").value_or(std::string(built_in)));
    // Every leading "@" is dropped: "@@hint" gives "hint". A name made only of "@" becomes empty
    // and falls back to the built-in one.
    const auto first = name.find_first_not_of('@');
    name = first == std::string::npos ? std::string() : name.substr(first);
    return name.empty() ? std::string(built_in) : name;
}

std::string SignIn::bot_url(std::string_view built_in) {
    return "https://t.me/" + bot_username(built_in);
}

bool SignIn::signed_in() const {
    if (!client_.token().empty())
        return true;
    std::lock_guard lock(mutex_);
    return token_pending_;
}

void SignIn::expect_token() {
    std::lock_guard lock(mutex_);
    token_pending_ = true;
}

bool SignIn::token_pending() const {
    std::lock_guard lock(mutex_);
    return token_pending_;
}

void SignIn::take_token(const std::string& token_arg, std::optional<std::int64_t> chat_id) {
    const std::string token = trim(token_arg);
    // Taken while the token is still pending, so it counts as signed in. With id 42 before and a
    // non-empty token with id 42 now, the views are equal and nothing is reported; an empty token
    // turns signed_in to false and is reported.
    const AccountView before = account();
    {
        std::lock_guard lock(mutex_);
        // A token nobody waits for is ignored, so a second call cannot replace the session.
        if (!token_pending_)
            return;
    }
    // In the client before the account stops waiting, so that it never
    // looks signed out on the way.
    client_.set_token(token);
    bool restore = false;
    bool sign_out = false;
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        token_pending_ = false;
        initial_token_ = token;
        saved_chat_id_ = chat_id_ = chat_id;
        // The flags and the queue are emptied under the lock but acted on after it, so each
        // request is started once and its code is free to call back into this object.
        restore = std::exchange(restore_waits_, false);
        sign_out = std::exchange(sign_out_waits_, false);
        waiting.swap(when_token_known_);
    }
    // The saved token, as expected, changes nothing on the account line.
    if (account() != before)
        report_account();
    // Runs after set_token() above, since start_sign_out() reads the token from the client.
    if (sign_out)
        start_sign_out();
    else if (restore)
        start_restore();
    for (const auto& action : waiting)
        action();
}

void SignIn::when_token_known(std::function<void()> action) {
    {
        std::lock_guard lock(mutex_);
        // The check and the push share one lock: an action is either queued before take_token()
        // empties the queue or run at once below, and cannot be left behind in between.
        if (token_pending_) {
            when_token_known_.push_back(std::move(action));
            return;
        }
    }
    action();
}

AccountView SignIn::account() const {
    // signed_in() locks mutex_ itself, so it has to be called before the lock here.
    const bool in = signed_in();
    std::lock_guard lock(mutex_);
    return AccountView{in, chat_id_, credits_};
}

void SignIn::report_account() {
    events_.account_changed(account());
}

// Clears memory only; callers that end a saved session run clear_session() themselves.
// saved_chat_id_ is kept.
void SignIn::forget() {
    client_.set_token({});
    {
        std::lock_guard lock(mutex_);
        chat_id_.reset();
        credits_.reset();
    }
    report_account();
}

// No token means signed out. An empty token keeps the client's present one and only updates the
// details, and an absent id or credits leaves the old value: adopt("", 42, nullopt) changes just
// the id.
void SignIn::adopt(const std::optional<std::string>& token, std::optional<std::int64_t> chat_id,
                   std::optional<double> credits) {
    if (!token) {
        forget();
        return;
    }
    if (!token->empty())
        client_.set_token(*token);
    {
        std::lock_guard lock(mutex_);
        if (chat_id)
            chat_id_ = chat_id;
        if (credits)
            credits_ = credits;
    }
    report_account();
}

// `waits` refers to a member, so it is set under the same lock that take_token() reads it under; a
// request made just as the token arrives is either noted in time or started by the caller.
bool SignIn::wait_for_token(bool& waits) {
    std::lock_guard lock(mutex_);
    if (token_pending_)
        waits = true;
    return token_pending_;
}

void SignIn::restore() {
    if (!wait_for_token(restore_waits_))
        start_restore();
}

void SignIn::start_restore() {
    std::string token;
    {
        std::lock_guard lock(mutex_);
        token = initial_token_;
    }
    workers_.start("bootstrap-session", [this, token] { run_restore(token); });
}

void SignIn::run_restore(const std::string& token) {
    if (token.empty()) {
        events_.account_status("Войдите кодом из Telegram (/web)");
        events_.account_log("Клиентский вход: бот → /web → код сюда");
        return;
    }
    try {
        const AccountAnswer account = read_account_answer(client_.fetch_auth_me());
        const std::optional<std::int64_t> id =
            account.chat_id ? chat_id_from_json(*account.chat_id) : std::nullopt;
        const std::optional<double> credits =
            account.remaining_tokens ? json_to_number(*account.remaining_tokens) : std::nullopt;
        adopt(token, id, credits);
        events_.account_status("Сессия восстановлена");
        // Without an id in the answer the saved one stays on the account line.
        std::optional<std::int64_t> saved;
        {
            std::lock_guard lock(mutex_);
            saved = saved_chat_id_;
        }
        events_.account_log("Аккаунт ID " + id_text(id ? id : saved));
    } catch (const std::exception& error) {
        if (const HintwellApiError* e = service_refusal(error)) {
            // Only a 401 discards the session. Other refusals and failed connections keep the
            // token and the file, so a later start can try again. After each failure the return
            // below skips the after_sign_in hook.
            if (e->code == 401) {
                forget_expired();
            } else {
                events_.account_log("Сессия: " + e->message());
                events_.account_status(e->message());
            }
        } else {
            events_.account_log(std::string("Сессия err: ") + error.what());
        }
        return;
    }
    if (hooks_.after_sign_in)
        hooks_.after_sign_in();
}

bool SignIn::sign_in(const std::string& typed_code) {
    const std::string code = trim(typed_code);
    const std::string base = client_.address();
    {
        // Tested before the address and the code, so a second click during a sign-in returns false
        // without overwriting the status line.
        std::lock_guard lock(mutex_);
        if (signing_in_)
            return false;
    }
    if (base.empty()) {
        events_.account_status("Укажите API URL");
        return false;
    }
    if (code.empty()) {
        events_.account_status("Введите код из бота");
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        signing_in_ = true;
    }
    events_.account_status("Вход…");
    const bool started =
        workers_.start("auth-login", [this, code, base] { run_sign_in(code, base); });
    // When no worker started, run_sign_in() will not clear the flag, and leaving it set would
    // block every later attempt.
    if (!started) {
        std::lock_guard lock(mutex_);
        signing_in_ = false;
    }
    return started;
}

void SignIn::run_sign_in(const std::string& code, const std::string& base) {
    // Kept for the way back: the new token has to be in the client before the account can be read
    // with it.
    const std::string previous = client_.token();
    bool signed_in = false;
    try {
        const VerifyAnswer verified = read_verify_answer(client_.verify_auth_code(code));
        // Thrown inside the try, so an empty token takes the same path as a refusal by the
        // service: its message is shown and the previous token returns.
        if (verified.token.empty())
            throw HintwellApiError("Сервер не вернул token");
        const std::string& token = verified.token;
        // The account is read with the new token; a failure below puts the
        // previous one back.
        client_.set_token(token);
        const AccountAnswer account = read_account_answer(client_.fetch_auth_me());

        // The id from the code check has precedence; the account's is used only when that is
        // absent.
        const auto raw_id = verified.chat_id ? verified.chat_id : account.chat_id;
        const std::optional<std::int64_t> id = raw_id ? chat_id_from_json(*raw_id) : std::nullopt;
        const std::optional<double> credits =
            account.remaining_tokens ? json_to_number(*account.remaining_tokens) : std::nullopt;

        // Signed in either way; a session that could not be kept is told
        // now, not found missing at the next start.
        const std::optional<std::string> not_saved = save_session(base, token, id);
        // Set before adopt() and the hook, so an exception from either does not put the previous
        // token back over a session already saved.
        signed_in = true;
        adopt(token, id, credits);
        events_.account_status("Вход выполнен");
        events_.account_log("Вошли как ID " + id_text(id));
        const std::string not_saved_line = not_saved ? "Сессия не сохранена: " + *not_saved : "";
        if (not_saved)
            events_.account_log(not_saved_line);

        if (hooks_.after_sign_in)
            hooks_.after_sign_in();
        // Last, so the loads' own status does not hide it.
        if (not_saved)
            events_.account_status(not_saved_line);
    } catch (const std::exception& e) {
        if (const HintwellApiError* refusal = service_refusal(e)) {
            events_.account_status(refusal->message());
            events_.account_log("Вход: " + refusal->message());
        } else {
            events_.account_status(e.what());
            events_.account_log(std::string("Вход err: ") + e.what());
        }
    } catch (...) {
        // Catches what is not a std::exception too, so that the cleanup below still runs and the
        // window learns that the sign-in is over.
        events_.account_status(std::string(UNKNOWN_ERROR));
        events_.account_log("Вход err: " + std::string(UNKNOWN_ERROR));
    }
    // A sign-in that failed after the code was accepted leaves no token behind.
    if (!signed_in)
        client_.set_token(previous);
    {
        // Cleared before sign_in_finished(), so a handler that starts another sign-in is not
        // turned away by this one.
        std::lock_guard lock(mutex_);
        signing_in_ = false;
    }
    events_.sign_in_finished();
}

void SignIn::forget_expired() {
    clear_session();
    forget();
    events_.account_status("Сессия истекла — войдите снова");
}

void SignIn::expire() {
    const bool in = !client_.token().empty();
    {
        // Several calls may meet a 401 at about the same time. The first sets expiring_ and starts
        // the worker; the others return, so the expiry is reported once.
        std::lock_guard lock(mutex_);
        if (!in || expiring_)
            return;
        expiring_ = true;
    }
    // The session file goes through the keyring, which may take its time.
    const bool started = workers_.start("auth-logout", [this] {
        // Called before the lock is taken, because forget() locks mutex_ itself.
        forget_expired();
        std::lock_guard lock(mutex_);
        expiring_ = false;
    });
    if (!started) {
        std::lock_guard lock(mutex_);
        expiring_ = false;
    }
}

void SignIn::sign_out() {
    // Told to the service with the token it is about, once it is here.
    if (!wait_for_token(sign_out_waits_))
        start_sign_out();
}

void SignIn::start_sign_out() {
    // Token and address are read on the calling thread, so the worker decides whether to tell the
    // service by the session that was current when the sign-out began.
    workers_.start("auth-logout", [this, token = client_.token(), base = client_.address()] {
        run_sign_out(token, base);
    });
}

void SignIn::run_sign_out(const std::string& token, const std::string& base) {
    if (hooks_.before_sign_out)
        hooks_.before_sign_out();
    // The order matters: the hook may still need the account, and the logout needs the token that
    // forget() removes. Without a token or address only the local session is cleared.
    if (!token.empty() && !base.empty())
        client_.logout_auth();
    clear_session();
    forget();
    events_.account_status("Вышли из аккаунта");
    events_.account_log("Сессия очищена");
}

}  // namespace hintwell
