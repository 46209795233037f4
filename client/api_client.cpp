#include "client/api_client.h"

#include "client/curl_library.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/charset.h"
#include "client/proxy_choice.h"
#include "client/routes.h"
#include "client/system_proxy.h"
#include "common/env.h"
#include "common/heap.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace hintwell {
namespace {

using json = nlohmann::json;

constexpr Logger api_log{"api_client"};

// A failed answer only ever shows its first 400 characters; reading a little
// more keeps the detail readers whole without letting a huge body in.
constexpr std::size_t ERROR_BODY_READ_LIMIT = std::size_t{1} << 20;
constexpr std::size_t JSON_BODY_READ_LIMIT = ANSWER_MAX_BYTES;

struct CurlDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// curl's failure as the client's error: time-outs and refused certificates
// have kinds of their own.
HintwellApiError transport_error(CURLcode code, const std::string& message) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HintwellApiError(ErrorKind::TimedOut, message);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return HintwellApiError(ErrorKind::Untrusted, message);
        default:
            return HintwellApiError(ErrorKind::Transport, message);
    }
}

std::string clean_message(std::string_view text) {
    return utf8_cut(text, ERROR_BODY_MAX_CHARS);
}

std::string lowered_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return out;
}

bool has_header_breaking_chars(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct Address {
    std::string host;
    bool loopback = false;
    bool insecure = false;  // plain http:// to another machine
};

Address classify(CURLU* url) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl().url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl().url_get(url, CURLUPART_HOST, &host, 0);
    Address address;
    address.host = host ? host : "";
    address.loopback = host && is_loopback_host(host);
    address.insecure = scheme && lowered_ascii(scheme) == "http" && !address.loopback;
    curl().free(scheme);
    curl().free(host);
    return address;
}

enum class Method { Get, Post, Put, Delete };

// A kept connection idle for longer is not used again: below the idle limit
// of the usual front servers and load balancers (60 s and more), so the
// service seldom closes one just as a request goes out on it.
constexpr long KEPT_CONNECTION_MAX_IDLE_SECONDS = 50;
constexpr std::chrono::seconds KEPT_CONNECTION_MAX_IDLE{KEPT_CONNECTION_MAX_IDLE_SECONDS};
// How often the kept connections are looked at while any wait.
constexpr std::chrono::seconds SWEEP_INTERVAL{2};

constexpr const char* NOT_SENT_AGAIN_MESSAGE =
    "Connection to the service closed after the request went out; not sent again, since the "
    "service may have received it";

// What the request sends, as curl reads it. curl sends a request once more on
// a fresh connection when a kept one turns out dead before any answer; for a
// request that must not reach the service twice, it cannot rewind a body of
// which anything went out. Read in parts one after another: a form's
// envelope around the audio, which is never copied.
struct BodySource {
    std::array<std::string_view, 3> parts{};
    std::size_t read = 0;  // over all parts
    bool resendable = true;
    bool refused_resend = false;

    std::size_t size() const {
        std::size_t n = 0;
        for (const std::string_view part : parts)
            n += part.size();
        return n;
    }
    static size_t on_read(char* buffer, size_t size, size_t count, void* self) {
        auto& body = *static_cast<BodySource*>(self);
        const std::size_t room = size * count;
        std::size_t written = 0;
        std::size_t skip = body.read;
        for (const std::string_view part : body.parts) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            const std::size_t n = std::min(room - written, part.size() - skip);
            std::memcpy(buffer + written, part.data() + skip, n);
            written += n;
            skip = 0;
            if (written == room)
                break;
        }
        body.read += written;
        return written;
    }
    static int on_seek(void* self, curl_off_t offset, int origin) {
        auto& body = *static_cast<BodySource*>(self);
        if (origin != SEEK_SET || offset != 0)
            return CURL_SEEKFUNC_CANTSEEK;  // curl only ever rewinds to the start
        if (body.read > 0 && !body.resendable) {
            body.refused_resend = true;
            return CURL_SEEKFUNC_CANTSEEK;
        }
        body.read = 0;
        return CURL_SEEKFUNC_OK;
    }
};

}  // namespace

// Easy handles that keep their connection between calls (one each). A call
// borrows one, or a new one when none is idle, and gives it back when its
// transfer has ended; a retired pool closes what it gets back. While handles
// wait, a sweeper thread closes those whose connection the service has closed
// or that have waited too long to be used again: a connection the service
// has closed would otherwise hold its descriptor (in CLOSE_WAIT) until the
// next call.
class ServiceClient::Pool {
  public:
    Pool() = default;
    ~Pool() { close(); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    CURL* take() {
        {
            std::lock_guard lock(lock_);
            if (!idle_.empty()) {
                CURL* handle =
                    idle_.back().handle;  // the most recently used: its connection is warm
                idle_.pop_back();
                return handle;
            }
        }
        return curl().easy_init();
    }

    void give_back(CURL* handle) {
        long version = CURL_HTTP_VERSION_NONE;
        curl().easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
        const bool http1 = version != CURL_HTTP_VERSION_2_0 && version != CURL_HTTP_VERSION_3;
        curl().easy_reset(handle);  // forgets the call's options, keeps the connection
        {
            std::lock_guard lock(lock_);
            if (!retired_ && idle_.size() < MAX_KEPT_CONNECTIONS) {
                idle_.push_back({handle, Clock::now(), http1});
                ++returns_;
                start_sweeper_locked();
                wake_.notify_all();
                return;
            }
        }
        curl().easy_cleanup(handle);
    }

    void close() {
        std::vector<CURL*> closing;
        std::thread sweeper;
        {
            std::lock_guard lock(lock_);
            retired_ = true;
            for (const Kept& kept : idle_)
                closing.push_back(kept.handle);
            idle_.clear();
            sweeper = std::move(sweeper_);
        }
        wake_.notify_all();
        if (sweeper.joinable())
            sweeper.join();
        for (CURL* handle : closing)
            curl().easy_cleanup(handle);
    }

    std::size_t kept_connections() const {
        std::lock_guard lock(lock_);
        std::size_t n = 0;
        for (const Kept& kept : idle_)
            n += connection_of(kept.handle) != CURL_SOCKET_BAD ? 1 : 0;
        return n;
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Kept {
        CURL* handle;
        Clock::time_point since;
        bool http1;  // the last answer came over HTTP/1
    };

    // The socket of the handle's kept connection, if it has one.
    static curl_socket_t connection_of(CURL* handle) {
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl().easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
            return CURL_SOCKET_BAD;
        return socket;
    }

    // Whether a kept connection can serve again. The service has closed it
    // when the socket reports its end (or an error); over HTTP/1 anything to
    // read while no request is out (a TLS close notice, a late answer) also
    // makes it unusable, as curl judges before reusing one; over HTTP/2 the
    // service may send frames of its own at any time.
    static bool usable(curl_socket_t socket, bool http1) {
#if defined(_WIN32)
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        timeval now{0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) <= 0)
            return true;
        char byte = 0;
        return !http1 && recv(socket, &byte, 1, MSG_PEEK) > 0;
#else
        short ended = POLLHUP | POLLERR;
#if defined(POLLRDHUP)
        ended |= POLLRDHUP;
#endif
        pollfd watched{socket, static_cast<short>(POLLIN | ended), 0};
        if (poll(&watched, 1, 0) <= 0)
            return true;
        if (watched.revents & ended)
            return false;
        char byte = 0;
        return !http1 && recv(socket, &byte, 1, MSG_PEEK) > 0;
#endif
    }

    void start_sweeper_locked() {
        if (sweeper_.joinable())
            return;
        try {
            sweeper_ = std::thread([this] { sweep(); });
        } catch (...) {
            // Without it, curl still closes a dead connection at its next use.
            api_log.warning("cannot start the kept connections' sweeper");
        }
    }

    void sweep() {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "kept-conns");
#endif
        std::unique_lock lock(lock_);
        bool watching = true;  // some handle waits with a connection
        while (!retired_) {
            if (!watching) {
                // Nothing to look at until a handle comes back.
                const std::uint64_t seen = returns_;
                wake_.wait(lock, [&] { return retired_ || returns_ != seen; });
                watching = true;
                continue;
            }
            if (wake_.wait_for(lock, SWEEP_INTERVAL, [this] { return retired_; }))
                break;
            std::vector<CURL*> closing;
            const auto now = Clock::now();
            watching = false;
            for (auto it = idle_.begin(); it != idle_.end();) {
                // A handle without a connection holds no descriptor; it stays
                // for its TLS sessions.
                const curl_socket_t socket = connection_of(it->handle);
                if (socket != CURL_SOCKET_BAD &&
                    (now - it->since > KEPT_CONNECTION_MAX_IDLE || !usable(socket, it->http1))) {
                    closing.push_back(it->handle);
                    it = idle_.erase(it);
                } else {
                    watching = watching || socket != CURL_SOCKET_BAD;
                    ++it;
                }
            }
            if (closing.empty())
                continue;
            lock.unlock();
            for (CURL* handle : closing)
                curl().easy_cleanup(handle);
            lock.lock();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Kept> idle_;
    std::uint64_t returns_ = 0;  // handles given back to wait so far
    bool retired_ = false;
    std::thread sweeper_;
};

namespace {

using Pool = ServiceClient::Pool;

// One HTTP exchange on a handle of the pool. The handle goes back (its
// connection kept), and its header list, form and URL are released, before
// the answer is judged.
class Exchange {
  public:
    Exchange(std::shared_ptr<Pool> pool, const std::string& api_base, std::string_view path,
             Seconds timeout)
        : pool_(std::move(pool)), url_(build_api_url(api_base, path)), timeout_(timeout) {}

    void method(Method m) { method_ = m; }
    void authorization(const std::string& bearer_token) {
        // A CR or LF would let the token add headers of its own.
        if (has_header_breaking_chars(bearer_token))
            throw HintwellApiError(BAD_TOKEN_MESSAGE);
        headers_.push_back("Authorization: Bearer " + bearer_token);
    }
    void accept(const char* media_type) {
        headers_.push_back(std::string("Accept: ") + media_type);
    }
    void json_body(std::string body) {
        headers_.push_back("Content-Type: application/json");
        body_ = std::move(body);
    }
    void empty_body() {
        headers_.push_back("Content-Type:");  // curl would add a form content type
        body_ = std::string();
    }
    void form(std::string language, std::string_view wav_bytes) {
        form_language_ = std::move(language);
        form_file_ = wav_bytes;
        has_form_ = true;
    }
    // Feeds a 200 answer's body to `sink` as it arrives instead of keeping it.
    void stream_to(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }
    // The request ends as Cancelled once the group is called off.
    void call_group(const CallGroup* group) { group_ = group; }

    HttpAnswer run();
    // The time-out in use: the given one within a day, else the default.
    Seconds timeout() const {
        const double seconds = timeout_.count();
        return std::isfinite(seconds) && seconds > 0 ? std::min(timeout_, Seconds(86400.0))
                                                     : DEFAULT_API_TIMEOUT;
    }
    // The answer's Content-Type; known from the first body byte on.
    const std::string& content_type() const { return answer_.content_type; }

  private:
    // What a request hands curl besides the handle, kept until the transfer ends.
    struct Attachments {
        CurlPtr<curl_slist> headers;
    };
    // How a transfer ended, read from the handle before it is closed.
    struct Transfer {
        CURLcode code = CURLE_OK;
        long status = 0;
        std::string message;  // curl's words for a failure
    };

    // The transport rules: address, redirects, protocols, proxy, TLS and time-outs.
    void configure(CURL* h, CURLU* url, const Address& address, char* error_buffer);
    // Method, headers and body.
    Attachments attach_body(CURL* h);
    Transfer perform(CURL* h, const char* error_buffer);
    // The answer, or the error that the transfer ended in.
    HttpAnswer judge(const Transfer& transfer);

    static size_t on_write(char* data, size_t size, size_t count, void* self) {
        return static_cast<Exchange*>(self)->write(data, size * count);
    }
    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        return static_cast<Exchange*>(self)->must_stop(down, up) ? 1 : 0;
    }
    // Called off, or no data for longer than the time-out.
    bool must_stop(curl_off_t down, curl_off_t up);
    size_t write(const char* data, size_t n);
    CurlPtr<CURLU> checked_url() const;

    std::shared_ptr<Pool> pool_;
    std::string url_;
    Seconds timeout_;
    Method method_ = Method::Get;
    std::vector<std::string> headers_;
    std::optional<std::string> body_;
    bool has_form_ = false;
    std::string form_language_;
    std::string_view form_file_;
    std::string form_head_;  // the form's envelope around the file
    std::string form_tail_;
    std::function<void(std::string_view)> sink_;
    BodySource body_source_;
    const CallGroup* group_ = nullptr;
    bool cancelled_ = false;

    CURL* handle_ = nullptr;  // valid during perform only
    // Inactivity watch: curl's low-speed check averages over several seconds,
    // so a short silence after a burst of data would outlast the time-out.
    std::chrono::steady_clock::time_point last_activity_;
    curl_off_t last_down_ = 0;
    curl_off_t last_up_ = 0;
    bool idle_timeout_ = false;
    long status_ = 0;
    bool status_known_ = false;
    bool capped_ = false;
    HttpAnswer answer_;
    std::exception_ptr callback_error_;
};

CurlPtr<CURLU> Exchange::checked_url() const {
    CurlPtr<CURLU> parsed(curl().url());
    if (!parsed)
        throw transport_error(CURLE_OUT_OF_MEMORY, "out of memory");
    const CURLUcode rc = curl().url_set(parsed.get(), CURLUPART_URL, url_.c_str(),
                                        CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        throw transport_error(CURLE_URL_MALFORMAT,
                              clean_message(std::string("URL: ") + curl().url_strerror(rc)));
    }
    return parsed;
}

size_t Exchange::write(const char* data, size_t n) {
    if (!status_known_) {
        curl().easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status_);
        char* content_type = nullptr;
        curl().easy_getinfo(handle_, CURLINFO_CONTENT_TYPE, &content_type);
        if (content_type)
            answer_.content_type = content_type;
        status_known_ = true;
    }
    if (status_ == 200 && sink_) {
        try {
            sink_(std::string_view(data, n));
        } catch (...) {
            callback_error_ = std::current_exception();
            return 0;  // aborts the transfer; the error is rethrown after cleanup
        }
        return n;
    }
    const std::size_t limit = status_ == 200 ? JSON_BODY_READ_LIMIT : ERROR_BODY_READ_LIMIT;
    std::string& body = answer_.body;
    if (body.size() + n > limit) {
        body.append(data, limit - body.size());
        capped_ = true;
        return 0;  // enough read: stop the transfer
    }
    body.append(data, n);
    return n;
}

bool Exchange::must_stop(curl_off_t down, curl_off_t up) {
    if (group_ && group_->cancelled()) {
        cancelled_ = true;
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (down != last_down_ || up != last_up_) {
        last_down_ = down;
        last_up_ = up;
        last_activity_ = now;
        return false;
    }
    if (now - last_activity_ > timeout()) {
        idle_timeout_ = true;
        return true;
    }
    return false;
}

HttpAnswer Exchange::run() {
    // The URL curl will use is the one checked here.
    CurlPtr<CURLU> url = checked_url();
    const Address address = classify(url.get());
    if (address.insecure)
        throw HintwellApiError(INSECURE_ADDRESS_MESSAGE);
    if (group_ && group_->cancelled())
        throw HintwellApiError(ErrorKind::Cancelled, CANCELLED_MESSAGE);

    char error_buffer[CURL_ERROR_SIZE] = {};
    struct Borrowed {
        Pool& pool;
        CURL* handle;
        ~Borrowed() {
            if (handle)
                pool.give_back(handle);
        }
    } borrowed{*pool_, pool_->take()};
    CURL* handle = borrowed.handle;
    if (!handle)
        throw transport_error(CURLE_FAILED_INIT, "curl_easy_init failed");
    configure(handle, url.get(), address, error_buffer);
    Attachments attachments = attach_body(handle);
    const Transfer transfer = perform(handle, error_buffer);

    // The handle is done before the answer is looked at.
    borrowed.handle = nullptr;
    pool_->give_back(handle);
    attachments = {};
    url.reset();
    // What the exchange freed (TLS buffers and certificates above all) goes
    // back to the system instead of staying in the process's heap.
    return_free_heap();
    return judge(transfer);
}

void Exchange::configure(CURL* h, CURLU* url, const Address& address, char* error_buffer) {
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl().easy_setopt(h, CURLOPT_CURLU, url);
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl().easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    const ProxyChoice proxy =
        choose_proxy(address.host, address.loopback, ProxyEnvironment::from_process(),
                     address.loopback ? std::nullopt : system_proxy_for(url_, address.host));
    if (proxy.curl_proxy)
        curl().easy_setopt(h, CURLOPT_PROXY, proxy.curl_proxy->c_str());

    // TLS: always verified, 1.2 at least (1.3 whenever the server offers it).
    // No CA folder: GnuTLS would read all of /etc/ssl/certs at every
    // handshake; the library's bundle or HINTWELL_CA_BUNDLE serves.
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
#if !defined(_WIN32)
    curl().easy_setopt(h, CURLOPT_CAPATH, nullptr);
#endif
    if (const auto bundle = get_env_nonempty("HINTWELL_CA_BUNDLE"))
        curl().easy_setopt(h, CURLOPT_CAINFO, bundle->c_str());
#if defined(_WIN32)
    // Revocation best-effort: the root CAs that TLS-inspecting proxies and
    // antivirus scanners install seldom publish a reachable revocation list,
    // and a strict check then fails every call (CRYPT_E_NO_REVOCATION_CHECK,
    // CRYPT_E_REVOCATION_OFFLINE). A certificate known to be revoked still fails.
    curl().easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
    curl().easy_setopt(h, CURLOPT_USERAGENT, "Hintwell");
    curl().easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl().easy_setopt(h, CURLOPT_MAXAGE_CONN, KEPT_CONNECTION_MAX_IDLE_SECONDS);

    // Time-outs bound connecting and every wait for data, never the whole call:
    // a stream may last as long as the service keeps talking.
    const double seconds = timeout().count();
    curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(seconds * 1000.0));
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       std::max(1L, static_cast<long>(std::ceil(seconds))));

    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

Exchange::Attachments Exchange::attach_body(CURL* h) {
    Attachments attachments;
    body_source_.resendable = method_ != Method::Post;
    std::string content_type;
    if (has_form_) {
        // The form is written here rather than by curl's MIME code, whose
        // boundary comes from the TLS library's random generator: GnuTLS
        // keeps a generator for every thread that asks, until the process
        // ends, and each transcription runs on a thread of its own.
        const std::string boundary = "------------------------hintwell" + uuid4_hex();
        form_head_ = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" +
                     form_language_ + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n";
        form_tail_ = "\r\n--" + boundary + "--\r\n";
        body_source_.parts = {form_head_, form_file_, form_tail_};
        content_type = "Content-Type: multipart/form-data; boundary=" + boundary;
    } else if (body_) {
        body_source_.parts = {*body_, {}, {}};
    }
    if (has_form_ || body_) {
        curl().easy_setopt(h, CURLOPT_POST, 1L);
        curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body_source_.size()));
        curl().easy_setopt(h, CURLOPT_READFUNCTION, &BodySource::on_read);
        curl().easy_setopt(h, CURLOPT_READDATA, &body_source_);
        curl().easy_setopt(h, CURLOPT_SEEKFUNCTION, &BodySource::on_seek);
        curl().easy_setopt(h, CURLOPT_SEEKDATA, &body_source_);
    }
    switch (method_) {
        case Method::Get:
            curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            break;
        case Method::Put:
            curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case Method::Delete:
            curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }

    // "Expect:" keeps curl from waiting for a 100 Continue before large bodies.
    for (const std::string& line : headers_) {
        attachments.headers.reset(curl().slist_append(attachments.headers.release(), line.c_str()));
    }
    if (!content_type.empty())
        attachments.headers.reset(
            curl().slist_append(attachments.headers.release(), content_type.c_str()));
    attachments.headers.reset(curl().slist_append(attachments.headers.release(), "Expect:"));
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, attachments.headers.get());
    return attachments;
}

Exchange::Transfer Exchange::perform(CURL* h, const char* error_buffer) {
    last_activity_ = std::chrono::steady_clock::now();
    handle_ = h;
    Transfer transfer;
    transfer.code = curl().easy_perform(h);
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
    char* content_type = nullptr;
    curl().easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    if (content_type)
        answer_.content_type = content_type;
    transfer.message = error_buffer[0] ? error_buffer : curl().easy_strerror(transfer.code);
    handle_ = nullptr;
    return transfer;
}

HttpAnswer Exchange::judge(const Transfer& transfer) {
    if (callback_error_)
        std::rethrow_exception(callback_error_);
    if (cancelled_)
        throw HintwellApiError(ErrorKind::Cancelled, CANCELLED_MESSAGE);
    if (idle_timeout_) {
        throw transport_error(
            CURLE_OPERATION_TIMEDOUT,
            "Operation timed out: no data for " + general_text(timeout().count()) + " seconds");
    }
    if (transfer.code == CURLE_SEND_FAIL_REWIND && body_source_.refused_resend)
        throw HintwellApiError(ErrorKind::Transport, NOT_SENT_AGAIN_MESSAGE);
    if (transfer.code != CURLE_OK && !(transfer.code == CURLE_WRITE_ERROR && capped_)) {
        throw transport_error(transfer.code, clean_message(transfer.message));
    }
    answer_.status = static_cast<int>(transfer.status);
    if (capped_ && answer_.status == 200) {
        throw HintwellApiError(ErrorKind::BadAnswer, ANSWER_TOO_LARGE_MESSAGE);
    }
    return std::move(answer_);
}

// A 200 answer's body as a JSON object, or a decoding error.
json decode_object(const HttpAnswer& answer) {
    const std::string text = answer.text();
    if (!json_depth_within(text)) {
        throw HintwellApiError(ErrorKind::BadAnswer, "JSON: слишком глубокая вложенность");
    }
    json value;
    try {
        value = json::parse(text);
    } catch (const json::exception& error) {
        throw HintwellApiError(ErrorKind::BadAnswer, clean_message(error.what()));
    }
    if (!value.is_object()) {
        throw HintwellApiError(ErrorKind::BadAnswer,
                               std::string("Ответ сервиса не JSON-объект: ") + value.type_name());
    }
    return value;
}

// The "/api/hintwell/" JSON endpoints.
json hintwell_json(Exchange& exchange) {
    const HttpAnswer answer = exchange.run();
    if (answer.status != 200) {
        throw HintwellApiError(
            "HTTP " + std::to_string(answer.status) + ": " + error_body_excerpt(answer),
            answer.status);
    }
    return decode_object(answer);
}

// The sign-in and account endpoints.
json auth_json(Exchange& exchange) {
    const HttpAnswer answer = exchange.run();
    if (answer.status != 200) {
        std::string message = _detail_message(answer);
        // An answer without any text (a 204, a bare 502 from a proxy) would
        // leave the user a blank status line; the status at least says what failed.
        if (trim(message).empty())
            message = "HTTP " + std::to_string(answer.status);
        throw HintwellApiError(message, answer.status);
    }
    return decode_object(answer);
}

std::string dump_body(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- request building --------------------------------------------------------

std::string build_api_url(std::string_view api_base, std::string_view path) {
    return strip_trailing_slashes(api_base) + std::string(path);
}

std::string percent_encode_path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0F]);
        }
    }
    return out;
}

std::string routes::role(std::string_view role_id) {
    return ROLE_PREFIX + percent_encode_path_segment(role_id);
}

std::string auth_code_digits(std::string_view code) {
    std::string digits;
    for (const char c : code) {
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    }
    return digits;
}

nlohmann::ordered_json settings_update_body(const SettingsUpdate& update) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (update.output_mode)
        body["output_mode"] = *update.output_mode;
    if (update.reset_prompt) {
        body["reset_prompt"] = true;
    } else if (update.system_prompt) {
        body["system_prompt"] = *update.system_prompt;
    }
    if (update.targets)
        body["targets"] = to_json(*update.targets);
    if (update.roles_storage)
        body["roles_storage"] = *update.roles_storage;
    return body;
}

nlohmann::ordered_json hint_request_body(const std::string& transcript,
                                         const std::string& session_id,
                                         const std::optional<std::string>& model_key,
                                         const std::optional<std::string>& output_mode) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["transcript"] = transcript;
    body["session_id"] = session_id;
    body["model_key"] =
        model_key && !model_key->empty() ? *model_key : std::string(DEFAULT_MODEL_KEY);
    if (output_mode && !output_mode->empty())
        body["output_mode"] = *output_mode;
    return body;
}

bool is_loopback_host(std::string_view host) {
    std::string name = lowered_ascii(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (const auto zone = name.find('%'); zone != std::string::npos)
        name.resize(zone);
    if (name == "localhost" || name == "::1" || name == "0:0:0:0:0:0:0:1")
        return true;
    // IPv4 in dotted form (curl has already normalised other spellings), also
    // as an IPv4-mapped IPv6 address.
    for (const std::string_view mapped : {"::ffff:", "0:0:0:0:0:ffff:"}) {
        if (name.starts_with(mapped))
            name = name.substr(mapped.size());
    }
    int octets = 0;
    int value = -1;
    int first = -1;
    for (const char c : name) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            if (value > 255)
                return false;
        } else if (c == '.') {
            if (value < 0)
                return false;
            if (octets == 0)
                first = value;
            ++octets;
            value = -1;
        } else {
            return false;
        }
    }
    if (value < 0 || octets != 3)
        return false;
    return first == 127;
}

bool is_insecure_address(const std::string& url) {
    CurlPtr<CURLU> parsed(curl().url());
    if (!parsed || curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                  CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;  // not a URL at all: nothing will be sent
    }
    return classify(parsed.get()).insecure;
}

// ---- the client ---------------------------------------------------------------

ServiceClient::ServiceClient(std::string api_base, std::string bearer_token)
    : api_base_(std::move(api_base)),
      bearer_token_(std::move(bearer_token)),
      pool_(std::make_shared<Pool>()) {}

ServiceClient::~ServiceClient() {
    pool_->close();
}

// A connection made for one address or account is not used for another.
void ServiceClient::set_address(std::string api_base) {
    {
        std::lock_guard lock(lock_);
        if (api_base == api_base_)
            return;
        api_base_ = std::move(api_base);
        ++generation_;
    }
    retire_pool();
}

void ServiceClient::set_token(std::string bearer_token) {
    {
        std::lock_guard lock(lock_);
        if (bearer_token == bearer_token_)
            return;
        bearer_token_ = std::move(bearer_token);
        ++generation_;
    }
    retire_pool();
}

void ServiceClient::retire_pool() {
    std::shared_ptr<Pool> old;
    {
        std::lock_guard lock(lock_);
        old = std::exchange(pool_, std::make_shared<Pool>());
    }
    old->close();
}

std::string ServiceClient::address() const {
    std::lock_guard lock(lock_);
    return api_base_;
}

std::string ServiceClient::token() const {
    std::lock_guard lock(lock_);
    return bearer_token_;
}

std::uint64_t ServiceClient::generation() const {
    std::lock_guard lock(lock_);
    return generation_;
}

std::size_t ServiceClient::kept_connections() const {
    std::shared_ptr<Pool> pool;
    {
        std::lock_guard lock(lock_);
        pool = pool_;
    }
    return pool->kept_connections();
}

ServiceClient::Credentials ServiceClient::credentials() const {
    std::lock_guard lock(lock_);
    return {api_base_, bearer_token_, pool_};
}

// ---- JSON calls --------------------------------------------------------------

json ServiceClient::fetch_hintwell_models(Seconds timeout) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::MODELS, timeout);
    exchange.authorization(c.bearer_token);
    return hintwell_json(exchange);
}

json ServiceClient::fetch_hintwell_settings(Seconds timeout) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::SETTINGS, timeout);
    exchange.authorization(c.bearer_token);
    return hintwell_json(exchange);
}

json ServiceClient::save_hintwell_settings(const SettingsUpdate& update, Seconds timeout) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::SETTINGS, timeout);
    exchange.method(Method::Put);
    exchange.authorization(c.bearer_token);
    exchange.json_body(dump_body(settings_update_body(update)));
    return hintwell_json(exchange);
}

json ServiceClient::fetch_hintwell_roles(Seconds timeout) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::ROLES, timeout);
    exchange.authorization(c.bearer_token);
    return hintwell_json(exchange);
}

json ServiceClient::create_hintwell_role(const std::string& title,
                                         const std::optional<std::string>& prompt,
                                         Seconds timeout) {
    const Credentials c = credentials();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["title"] = title;
    if (prompt)
        body["prompt"] = *prompt;
    Exchange exchange(c.pool, c.api_base, routes::ROLES, timeout);
    exchange.method(Method::Post);
    exchange.authorization(c.bearer_token);
    exchange.json_body(dump_body(body));
    return hintwell_json(exchange);
}

json ServiceClient::update_hintwell_role(const std::string& role_id,
                                         const std::optional<std::string>& title,
                                         const std::optional<std::string>& prompt,
                                         Seconds timeout) {
    const Credentials c = credentials();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (title)
        body["title"] = *title;
    if (prompt)
        body["prompt"] = *prompt;
    Exchange exchange(c.pool, c.api_base, routes::role(role_id), timeout);
    exchange.method(Method::Put);
    exchange.authorization(c.bearer_token);
    exchange.json_body(dump_body(body));
    return hintwell_json(exchange);
}

json ServiceClient::delete_hintwell_role(const std::string& role_id, Seconds timeout) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::role(role_id), timeout);
    exchange.method(Method::Delete);
    exchange.authorization(c.bearer_token);
    return hintwell_json(exchange);
}

json ServiceClient::clear_hintwell_dialog(Seconds timeout, const CallGroup* group) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::CLEAR, timeout);
    exchange.call_group(group);
    exchange.method(Method::Post);
    exchange.authorization(c.bearer_token);
    exchange.empty_body();
    return hintwell_json(exchange);
}

json ServiceClient::verify_auth_code(std::string_view code, Seconds timeout) {
    const Credentials c = credentials();
    const std::string digits = auth_code_digits(code);
    if (digits.size() != 6)
        throw HintwellApiError(AUTH_CODE_MESSAGE, 400);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["code"] = digits;
    Exchange exchange(c.pool, c.api_base, routes::AUTH_VERIFY, timeout);
    exchange.method(Method::Post);
    exchange.json_body(dump_body(body));
    exchange.accept("application/json");
    return auth_json(exchange);
}

json ServiceClient::fetch_auth_me(Seconds timeout) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::AUTH_ME, timeout);
    exchange.authorization(c.bearer_token);
    exchange.accept("application/json");
    return auth_json(exchange);
}

void ServiceClient::logout_auth(Seconds timeout) noexcept {
    try {
        const Credentials c = credentials();
        Exchange exchange(c.pool, c.api_base, routes::AUTH_LOGOUT, timeout);
        exchange.method(Method::Post);
        exchange.authorization(c.bearer_token);
        exchange.accept("application/json");
        exchange.empty_body();
        exchange.run();  // whatever the service answers, the local sign-out goes on
    } catch (...) {
        try {
            api_log.debug("logout request failed", describe_current_exception());
        } catch (...) {
        }
    }
}

// ---- transcription and hint stream -------------------------------------------

json ServiceClient::transcribe_hintwell(std::string_view wav_bytes, const std::string& language,
                                        Seconds timeout, const CallGroup* group) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::TRANSCRIBE, timeout);
    exchange.call_group(group);
    exchange.method(Method::Post);
    exchange.authorization(c.bearer_token);
    exchange.form(language.empty() ? std::string("ru") : language, wav_bytes);
    const HttpAnswer answer = exchange.run();
    if (answer.status == 402)
        throw HintwellApiError(credits_refusal_message(answer), 402);
    if (answer.status != 200) {
        throw HintwellApiError(
            "STT HTTP " + std::to_string(answer.status) + ": " + error_body_excerpt(answer),
            answer.status);
    }
    return decode_object(answer);
}

std::string ServiceClient::stream_hintwell(
    const std::string& transcript, const std::string& session_id,
    const std::optional<std::string>& model_key, const std::optional<std::string>& output_mode,
    const DeltaCallback& on_delta, const DoneCallback& on_done, const ErrorCallback& on_error,
    Seconds timeout, const CallGroup* group) {
    const Credentials c = credentials();
    Exchange exchange(c.pool, c.api_base, routes::STREAM, timeout);
    exchange.call_group(group);
    exchange.method(Method::Post);
    exchange.authorization(c.bearer_token);
    exchange.accept("text/event-stream");
    exchange.json_body(
        dump_body(hint_request_body(transcript, session_id, model_key, output_mode)));

    // The charset is known once the headers are in, which is before the first
    // body byte; the reader is made then.
    std::optional<HintStreamReader> reader;
    exchange.stream_to([&](std::string_view bytes) {
        if (!reader) {
            reader.emplace(on_delta, on_done, on_error,
                           charset_from_content_type(exchange.content_type()));
        }
        reader->feed(bytes);
    });
    const HttpAnswer answer = exchange.run();
    if (answer.status != 200) {
        // Failed stream answers are read as UTF-8 whatever they declare.
        throw HintwellApiError("HTTP " + std::to_string(answer.status) + ": " +
                                   utf8_cut(answer.body, ERROR_BODY_MAX_CHARS),
                               answer.status);
    }
    if (!reader)
        return std::string();
    reader->finish();
    return reader->text();
}

}  // namespace hintwell
