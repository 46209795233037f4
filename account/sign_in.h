// The account's sign-in: the restore of a saved session at start, the
// sign-in with a code from the bot (verified, the account read, the session
// saved), and the sign-out. The token lives in the service client; the chat
// id and credits shown on the account line live here. Each call to the
// service runs on a worker of this object, joined at shutdown() and at
// destruction; reports go through AccountEvents.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_events.h"
#include "client/api_client.h"
#include "listening/worker_group.h"

namespace hintwell {

class SignIn {
  public:
    struct Hooks {
        // On the worker, once signed in or restored (the settings loads).
        std::function<void()> after_sign_in;
        // On the sign-out's worker before the service is told (lets the
        // last utterance go out under the account).
        std::function<void()> before_sign_out;
    };

    // saved_chat_id: the chat id known at start, shown until the service
    // names one. The client's token now is the saved session's.
    SignIn(ServiceClient& client, AccountEvents& events, std::optional<std::int64_t> saved_chat_id,
           Hooks hooks);
    ~SignIn();
    SignIn(const SignIn&) = delete;
    SignIn& operator=(const SignIn&) = delete;

    AccountView account() const;
    // With a token, or with one on its way (expect_token).
    bool signed_in() const;

    // The saved session's token is still being read (the keyring may take
    // its time): until take_token(), the account looks signed in with the
    // chat id it was made with, and a restore or a sign-out asked meanwhile
    // waits for the token instead of going without it.
    void expect_token();
    bool token_pending() const;
    // The token has come, with the chat id that goes with it (an empty
    // token: none after all). What waited starts now: a sign-out asked
    // meanwhile (it makes the restore moot), else the restore; then the
    // actions of when_token_known in order, on this thread.
    void take_token(const std::string& token, std::optional<std::int64_t> chat_id);
    // Runs `action` at once, or once the pending token is taken.
    void when_token_known(std::function<void()> action);

    // Checks the session the object was made with (on a worker): without a
    // token, asks for a sign-in; a token the service rejects is forgotten.
    void restore();
    // Signs in with the code as typed. False when nothing started: a
    // sign-in is under way, or the address or the code is missing (told in
    // the status line).
    bool sign_in(const std::string& code);
    void sign_out();
    // The service no longer takes the token (a 401 in mid-call): the session
    // is forgotten as a 401 at start does, without telling the service. Does
    // nothing when already signed out.
    void expire();

    // Sets the account as if signed in or out, without the service (tests,
    // a token handed over at start).
    void adopt(const std::optional<std::string>& token, std::optional<std::int64_t> chat_id,
               std::optional<double> credits);

    // Waits for every worker; later calls start nothing.
    void shutdown();

    // The bot's username (HINTWELL_BOT_USERNAME over the build's default,
    // without leading "@") and its t.me address.
    static std::string bot_username(std::string_view built_in);
    static std::string bot_url(std::string_view built_in);

  private:
    // With the token still on its way: `waits` (restore_waits_ or
    // sign_out_waits_) is set for take_token, and true is returned.
    bool wait_for_token(bool& waits);
    void start_restore();
    void start_sign_out();
    void run_restore(const std::string& token);
    void run_sign_in(const std::string& code, const std::string& base);
    void run_sign_out(const std::string& token, const std::string& base);
    // Forgets the session the service has turned down, and says so.
    void forget_expired();
    // Forgets the token, the chat id and the credits; reports the change.
    void forget();
    void report_account();

    ServiceClient& client_;
    AccountEvents& events_;
    Hooks hooks_;
    mutable std::mutex mutex_;
    std::string initial_token_;  // what the restore checks
    std::optional<std::int64_t> saved_chat_id_;
    std::optional<std::int64_t> chat_id_;
    std::optional<double> credits_;
    bool signing_in_ = false;
    bool expiring_ = false;  // an expiry's worker has not finished yet
    // While the token is on its way: what waits for it.
    bool token_pending_ = false;
    bool restore_waits_ = false;
    bool sign_out_waits_ = false;
    std::vector<std::function<void()>> when_token_known_;

    WorkerGroup workers_;  // last: joined before the fields above go
};

}  // namespace hintwell
