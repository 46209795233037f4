/*
 * Builds a table of libcurl function pointers once and hands out a reference to it through curl().
 * On Windows linked() takes the addresses of the linked functions; elsewhere load_library() opens
 * a shared library and loaded() looks the functions up by name. Either way global initialisation
 * runs before the table is published, so no caller can reach easy_init ahead of it.
 */
#include "client/curl_library.h"

#include <exception>
#include <string>

#include "client/errors.h"
#include "common/shared_library.h"

namespace hintwell {
namespace {

#if defined(_WIN32)

CurlLibrary linked() {
    CurlLibrary c;
    c.global_init = &curl_global_init;
    c.easy_init = &curl_easy_init;
    c.easy_cleanup = &curl_easy_cleanup;
    c.easy_reset = &curl_easy_reset;
    c.easy_setopt = &curl_easy_setopt;
    c.easy_perform = &curl_easy_perform;
    c.easy_getinfo = &curl_easy_getinfo;
    c.easy_strerror = &curl_easy_strerror;
    c.slist_append = &curl_slist_append;
    c.slist_free_all = &curl_slist_free_all;
    c.url = &curl_url;
    c.url_cleanup = &curl_url_cleanup;
    c.url_set = &curl_url_set;
    c.url_get = &curl_url_get;
    c.url_strerror = &curl_url_strerror;
    c.free = &curl_free;
    return c;
}

#else

// The compiler checks neither the name nor that it belongs to the field beside it, so a new
// function needs a matching pair here, a line in linked() and a field in CurlLibrary.
CurlLibrary loaded(const SharedLibrary& l) {
    CurlLibrary c;
    l.get("curl_global_init", c.global_init);
    l.get("curl_easy_init", c.easy_init);
    l.get("curl_easy_cleanup", c.easy_cleanup);
    l.get("curl_easy_reset", c.easy_reset);
    l.get("curl_easy_setopt", c.easy_setopt);
    l.get("curl_easy_perform", c.easy_perform);
    l.get("curl_easy_getinfo", c.easy_getinfo);
    l.get("curl_easy_strerror", c.easy_strerror);
    l.get("curl_slist_append", c.slist_append);
    l.get("curl_slist_free_all", c.slist_free_all);
    l.get("curl_url", c.url);
    l.get("curl_url_cleanup", c.url_cleanup);
    l.get("curl_url_set", c.url_set);
    l.get("curl_url_get", c.url_get);
    l.get("curl_url_strerror", c.url_strerror);
    l.get("curl_free", c.free);
    return c;
}

// The system's libcurl, so that its TLS fixes reach users from the
// distribution: Debian's GnuTLS flavour first (the desktop's own tools have
// it loaded already), the usual soname where there is no such flavour.
SharedLibrary load_library() {
    try {
        return SharedLibrary("libcurl-gnutls.so.4", "libcurl");
    } catch (const std::exception&) {
        // Not caught here: when both names fail, this second exception is the one that leaves the
        // function.
        return SharedLibrary("libcurl.so.4", "libcurl");
    }
}

#endif

}  // namespace

const CurlLibrary& curl() {
    // The static runs the load in one thread while others wait, and keeps its result: after a
    // failed load later calls throw the same error without trying again.
    static const auto ready = try_load([] {
#if defined(_WIN32)
        CurlLibrary library = linked();
#else
        CurlLibrary library = loaded(load_library());
#endif
        library.global_init(CURL_GLOBAL_DEFAULT);
        return library;
    });
    if (!ready.table)
        throw HintwellApiError(ErrorKind::Transport, ready.error);
    return *ready.table;
}

}  // namespace hintwell
