// The token lives in the user's keyring (Secret Service); the session file
// only names the keyring item, so a copied file reveals nothing. libsecret
// (with GIO and D-Bus behind it) is loaded when a token is first protected
// or read, not at start.
#include "platform/token_protection.h"

#include <libsecret/secret.h>

#include <memory>

#include "common/base64.h"
#include "common/shared_library.h"
#include "common/text.h"
#include "common/uuid.h"

namespace hintwell {
namespace {

// What token_protected decodes to: this prefix and a random item reference.
constexpr std::string_view REFERENCE_PREFIX = "hintwell-secret-service:";
// reference_of refuses an id of another length, so the ids protect_token makes must have exactly
// this one to be read back.
constexpr std::size_t REFERENCE_ID_LENGTH = 32;
// Names the attribute in the schema as well as in the store, lookup and clear calls. Changing it
// would leave tokens already stored out of reach.
constexpr const char* REFERENCE_ATTRIBUTE = "ref";
constexpr const char* ITEM_LABEL = "Hintwell sign-in";

// The libsecret and GLib functions this file calls.
struct SecretLibrary {
    // decltype takes just the type from the header: the signatures cannot drift from libsecret's,
    // and no link-time reference to the library arises.
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) free_password = nullptr;
    decltype(&g_error_free) free_error = nullptr;

    explicit SecretLibrary(const SharedLibrary& library) {
        library.get("secret_password_store_sync", store);
        library.get("secret_password_lookup_sync", lookup);
        library.get("secret_password_clear_sync", clear);
        library.get("secret_password_free", free_password);
        library.get("g_error_free", free_error);
    }
};

// Throws TokenProtectionError when libsecret is not there: no keyring then.
const SecretLibrary& secret() {
    // The outcome is kept for the life of the process, a failure too: libsecret installed while
    // the program runs is found only after a restart.
    static const auto loaded =
        try_load([] { return SecretLibrary(SharedLibrary("libsecret-1.so.0", "libsecret")); });
    if (!loaded.table)
        throw TokenProtectionError("хранилище паролей недоступно: " + loaded.error);
    return *loaded.table;
}

const SecretSchema* token_schema() {
    // The null name ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in
    // the match, so renaming it would hide items stored before.
    static const SecretSchema schema = {"app.hintwell.Token",
                                        SECRET_SCHEMA_NONE,
                                        {{REFERENCE_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

struct ErrorDeleter {
    // unique_ptr skips a null pointer, and a GError exists only after a call through the loaded
    // table, so secret() does not throw here.
    void operator()(GError* e) const { secret().free_error(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

std::string error_text(const GError* error, std::string_view fallback) {
    // A call can fail without setting an error, or with an empty message; the fallback keeps the
    // exception text meaningful.
    if (error && error->message && *error->message)
        return error->message;
    return std::string(fallback);
}

bool is_reference_id(std::string_view id) {
    if (id.size() != REFERENCE_ID_LENGTH)
        return false;
    for (const char c : id) {
        // Lowercase hexadecimal only: an uppercase digit or a hyphen makes the whole reference
        // invalid.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// The item reference inside a protected text, or empty when it is not ours.
std::string reference_of(std::string_view protected_base64) {
    // Text that is not Base64, has another prefix or carries a malformed id ends up as an empty
    // string, so callers can stop before asking the keyring.
    const auto decoded = base64_decode(protected_base64);
    if (!decoded || !starts_with(*decoded, REFERENCE_PREFIX))
        return {};
    std::string id = decoded->substr(REFERENCE_PREFIX.size());
    return is_reference_id(id) ? id : std::string();
}

}  // namespace

// Each call stores a new item under a fresh id and replaces none. The item of an earlier protected
// text stays in the keyring until forget_protected_token is called with that text.
std::string protect_token(std::string_view token) {
    const std::string id = uuid4_hex();
    // libsecret takes a C string, and a string_view need not end in a zero, hence the copy.
    const std::string password(token);
    GError* raw = nullptr;
    // The attribute pairs are variadic and end at the null pointer. The call is synchronous and
    // may block while the user is asked to unlock the keyring.
    const gboolean stored = secret().store(token_schema(), SECRET_COLLECTION_DEFAULT, ITEM_LABEL,
                                           password.c_str(), nullptr, &raw, REFERENCE_ATTRIBUTE,
                                           id.c_str(), static_cast<const char*>(nullptr));
    // Takes ownership before the check, so the error is freed on the throwing path as well.
    ErrorPtr error(raw);
    if (!stored || error) {
        throw TokenProtectionError("хранилище паролей недоступно: " +
                                   error_text(error.get(), "Secret Service"));
    }
    return base64_encode(std::string(REFERENCE_PREFIX) + id);
}

std::string unprotect_token(std::string_view protected_base64) {
    const std::string id = reference_of(protected_base64);
    if (id.empty())
        throw TokenProtectionError("токен защищён не этим пользователем или повреждён");
    GError* raw = nullptr;
    gchar* found = secret().lookup(token_schema(), nullptr, &raw, REFERENCE_ATTRIBUTE, id.c_str(),
                                   static_cast<const char*>(nullptr));
    ErrorPtr error(raw);
    // Checked before the null test below, since lookup returns null in both cases: with an error
    // the keyring failed, without one it holds no such item.
    if (error) {
        if (found)
            secret().free_password(found);
        throw TokenProtectionError("хранилище паролей недоступно: " +
                                   error_text(error.get(), "Secret Service"));
    }
    if (!found)
        throw TokenProtectionError("токен не найден в хранилище паролей");
    std::string token(found);
    // Memory from libsecret has to go back through its own function, which also wipes the password
    // before freeing it; the copy above must therefore come first.
    secret().free_password(found);
    return token;
}

void forget_protected_token(std::string_view protected_base64) noexcept {
    // secret() throws when libsecret cannot be loaded, and an exception leaving a noexcept
    // function would end the program.
    try {
        const std::string id = reference_of(protected_base64);
        if (id.empty())
            return;
        GError* raw = nullptr;
        secret().clear(token_schema(), nullptr, &raw, REFERENCE_ATTRIBUTE, id.c_str(),
                       static_cast<const char*>(nullptr));
        // Never read: it is here to free the error, as a failed removal is not reported.
        ErrorPtr error(raw);
    } catch (...) {
        // Best effort: a stale item in the keyring is harmless.
    }
}

}  // namespace hintwell
