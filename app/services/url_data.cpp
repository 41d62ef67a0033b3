/*
 * Splits a URL into a target, connects a non-blocking socket to it, adds TLS for https, sends one
 * request and parses the growing buffer again after each read until the answer is done or has
 * failed. One deadline, fixed on entry to readHttpUrl, goes through resolve, connectTo and
 * Connection, so all steps draw on the same time. The parser touches no socket and keeps nothing
 * between calls: it gets all bytes so far and whether the peer has closed. startTls has to come
 * before sendAll, because a set ssl_ is what sends reads and writes through TLS.
 */
#include "app/services/url_data.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/http.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/unique_fd.h"

namespace pelk::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";
// "HTTP/1.x 200": the status code sits at a fixed place (RFC 9112 section 4).
constexpr std::string_view kStatusPrefix = "HTTP/1.";
// Counted in "HTTP/1.1 200": the prefix fills 0 to 6, the minor digit is at 7, the space at 8 and
// the code at 9 to 11, so 12 characters is the shortest line that holds a code.
constexpr size_t kStatusCodeAt = 9;
constexpr size_t kStatusLineMin = 12;
constexpr int kStatusOk = 200;
// One read of the connection at a time.
constexpr size_t kReadChunk = 16 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes no end for b. The casts matter too:
    // std::tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimmed(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    // With a first non-blank found, a last one exists as well. For " 42 " first is 1 and last is
    // 2, which gives a length of 2.
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A decimal number of at most limit; nullopt for anything else.
std::optional<size_t> decimal(std::string_view text, size_t limit) {
    // Without this test an empty text would read as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<size_t>(c - '0');
        // Tested after each digit, so a long run of digits stops here instead of wrapping,
        // provided limit * 10 + 9 fits in size_t. With limit 999, "1000" gets as far as 100 and
        // fails on its last digit.
        if (value > limit) {
            return std::nullopt;
        }
    }
    return value;
}

// The status line's code when the line is an HTTP/1.x status line.
std::optional<int> statusCode(std::string_view line) {
    // The length test comes first, since the indexed reads rely on it. A code must be followed by
    // a space or the end of the line, so "HTTP/1.1 2000" is refused and not read as 200.
    if (line.size() < kStatusLineMin || !line.starts_with(kStatusPrefix) ||
        line[kStatusCodeAt - 1] != ' ' ||
        (line.size() > kStatusLineMin && line[kStatusLineMin] != ' ')) {
        return std::nullopt;
    }
    const std::optional<size_t> code = decimal(line.substr(kStatusCodeAt, 3), 999);
    if (!code) {
        return std::nullopt;
    }
    return static_cast<int>(*code);
}

struct HeadFields {
    // Empty when no such header came; the body then runs to the end of the connection.
    std::optional<size_t> content_length;
};

// The header lines after the status line; false for a line that is no
// header, a folded line, a chunked or otherwise encoded body, or a length
// that is unreadable, contradicted or over max_body.
bool readHeaderLines(std::string_view lines, size_t max_body, HeadFields *fields) {
    while (!lines.empty()) {
        const size_t end = lines.find(kLineEnd);
        const std::string_view line = lines.substr(0, end);
        // The last line has no line end, because the caller cuts the head before the blank line.
        // find then gives npos, the line takes all that is left and the loop ends.
        lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 2);
        const size_t colon = line.find(':');
        // An empty line has no colon, so it is refused before line[0] is read.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') {
            return false;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Refused whatever its value: the body bytes are handed out as they came, with no
            // decoding step.
            return false;
        }
        if (equalsIgnoringCase(name, "Content-Length")) {
            const std::optional<size_t> n = decimal(value, max_body);
            // A repeated length passes when it agrees: 5 and 5 are taken, 5 and 7 fail. A length
            // over max_body already comes back from decimal as nullopt.
            if (!n || (fields->content_length && *fields->content_length != *n)) {
                return false;
            }
            fields->content_length = n;
        }
    }
    return true;
}

// --- The connection -------------------------------------------------------------------------

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct AddrInfoFree {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};

int msLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, which poll would take as "wait without end". The cap of 60000 keeps the
    // value within int; a longer wait is made of several polls in waitFor. Less than a millisecond
    // left rounds down to 0 and counts as expired.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

// Waits for events on fd until the deadline; false when it passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int ms = msLeft(deadline);
        if (ms == 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, ms);
        // Also true when poll reports an error or a hang-up; the socket call that follows then
        // brings the error out.
        if (n > 0) {
            return true;
        }
        // A time-out of one slice or an interrupting signal goes round again, with the time left
        // worked out anew.
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// One name look-up, shared by the reader and the thread that runs it.
struct Lookup {
    // Guards done and found.
    std::mutex mu;
    std::condition_variable cv;
    // Set after a failed look-up as well, with found left null, so that the waiter does not sit
    // out its deadline.
    bool done = false;
    AddrList found;
};

// The addresses of host and port by the deadline. An address in the URL
// needs no look-up; a name's look-up runs on a thread of its own, since the
// resolver's own time-outs may run far past the read's bound: a read whose
// deadline passes first leaves it behind to end on its own.
AddrList resolve(const std::string &host, const std::string &port, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With these flags getaddrinfo only parses its input and fails at once on a name, so this call
    // does not wait for the network.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
        return AddrList(found);
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread holds its own copies of the strings and a share of the lookup, since resolve
        // may return long before it ends. The last holder frees the lookup and any addresses still
        // in it.
        std::thread([lookup, host, port] {
            addrinfo name_hints{};
            name_hints.ai_socktype = SOCK_STREAM;
            addrinfo *result = nullptr;
            // Runs before the lock is taken: a waiter has to get the mutex back to return from its
            // time-out, and would otherwise be held up until the resolver finished.
            const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &name_hints, &result);
            const std::lock_guard<std::mutex> lock(lookup->mu);
            lookup->found.reset(rc == 0 ? result : nullptr);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        // No thread could be started; to the caller this is the same as a name without addresses.
        return AddrList();
    }
    std::unique_lock<std::mutex> lock(lookup->mu);
    // The predicate covers a look-up that finished before the wait began, as well as spurious
    // wake-ups.
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return AddrList();
    }
    return std::move(lookup->found);
}

// Tries the addresses in the resolver's order and returns the first socket that connects. An empty
// list, or no success by the deadline, gives an invalid fd.
UniqueFd connectTo(const std::string &host, const std::string &port, Clock::time_point deadline) {
    const AddrList list = resolve(host, port, deadline);
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // Non-blocking, so that connect returns at once and waitFor can bound the wait.
        // Close-on-exec keeps the socket out of programs this process starts.
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             ai->ai_protocol));
        if (!fd.valid()) {
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            return fd;
        }
        if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) {
            continue;
        }
        int error = 0;
        socklen_t len = sizeof error;
        // Writable only means that the attempt is over. SO_ERROR tells how it went: a refused
        // connection also wakes the poll, but leaves an error here.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
            return fd;
        }
    }
    return UniqueFd();
}

// A plain or TLS connection on a non-blocking socket; every call gives up
// at the deadline.
class Connection {
public:
    Connection(UniqueFd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}

    // TLS over the connection, the server's chain checked against the
    // system's roots and its name or address against host.
    bool startTls(const std::string &host) {
        // The library writes to the socket without MSG_NOSIGNAL: a server
        // that closes its side must not end the program.
        static std::once_flag ignore_sigpipe;
        // Holds for the whole process from the first TLS connection on; call_once keeps reads on
        // several threads from racing to set it.
        std::call_once(ignore_sigpipe, [] { (void)::signal(SIGPIPE, SIG_IGN); });
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
            return false;
        }
        // With SSL_VERIFY_PEER a chain that does not verify ends the handshake. The null callback
        // leaves the library's own verdict as it is.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
            return false;
        }
        // Large enough for either family. The parsed bytes are not used; only whether the host
        // parses as an address counts.
        in6_addr address{};
        const bool literal = ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                             ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
        if (literal) {
            // An address is matched against the certificate's IP entries, and no server name is
            // sent, since that extension carries host names only. A name needs both calls of the
            // other branch: one tells the server which certificate is wanted, the other has it
            // checked.
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) {
                return false;
            }
        } else if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1 ||
                   SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
            return false;
        }
        for (;;) {
            // On a non-blocking socket the handshake takes several calls; each one goes on from
            // where the last stopped.
            const int rc = SSL_connect(ssl_.get());
            if (rc == 1) {
                return true;
            }
            if (!waitForTls(rc)) {
                return false;
            }
        }
    }

    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            int n = 0;
            if (ssl_) {
                n = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
                if (n <= 0) {
                    // The retry passes the same pointer and length, as OpenSSL requires after an
                    // unfinished write: data is only shortened once bytes were taken.
                    if (!waitForTls(n)) {
                        return false;
                    }
                    continue;
                }
            } else {
                n = static_cast<int>(::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL));
                if (n < 0) {
                    // An interrupted send also passes through waitFor, so the deadline is checked
                    // before the retry.
                    if ((errno != EAGAIN && errno != EINTR) ||
                        !waitFor(fd_.get(), POLLOUT, deadline_)) {
                        return false;
                    }
                    continue;
                }
            }
            // A plain send may take only part of the data; the loop sends the rest.
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // kFailed stands for a time-out as well as for an error.
    enum class Read { kData, kEnd, kFailed };
    // Appends what arrives to out: kEnd when the peer closed in good order.
    Read readSome(std::vector<uint8_t> *out) {
        // One call appends at most one chunk, which lets the caller parse, and stop, between
        // reads.
        uint8_t buf[kReadChunk];
        for (;;) {
            if (ssl_) {
                const int n = SSL_read(ssl_.get(), buf, sizeof buf);
                if (n > 0) {
                    out->insert(out->end(), buf, buf + n);
                    return Read::kData;
                }
                // Asked before waitForTls, which would treat the orderly close as an error.
                if (SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN) {
                    return Read::kEnd;
                }
                // An end without close_notify may be a cut: it fails unless
                // the answer's length shows it whole already.
                if (!waitForTls(n)) {
                    return Read::kFailed;
                }
                continue;
            }
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n > 0) {
                out->insert(out->end(), buf, buf + n);
                return Read::kData;
            }
            // Without TLS, a read of zero bytes is how the peer's close shows.
            if (n == 0) {
                return Read::kEnd;
            }
            if ((errno != EAGAIN && errno != EINTR) || !waitFor(fd_.get(), POLLIN, deadline_)) {
                return Read::kFailed;
            }
        }
    }

private:
    // After a TLS call that did not finish: waits for what it wants; false
    // on an error or at the deadline.
    bool waitForTls(int rc) {
        // Must follow the failed call directly, because SSL_get_error also looks at the thread's
        // error queue. The wanted direction need not match the call: a read may have to write
        // first.
        switch (SSL_get_error(ssl_.get(), rc)) {
            case SSL_ERROR_WANT_READ:
                return waitFor(fd_.get(), POLLIN, deadline_);
            case SSL_ERROR_WANT_WRITE:
                return waitFor(fd_.get(), POLLOUT, deadline_);
            default:
                // Errors left in the thread's queue could make SSL_get_error misjudge a later,
                // unrelated call.
                ERR_clear_error();
                return false;
        }
    }

    // Declared first and so destroyed last, after the TLS session that uses its descriptor.
    UniqueFd fd_;
    Clock::time_point deadline_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    // Null on a plain connection; sendAll and readSome choose their path by it.
    std::unique_ptr<SSL, SslFree> ssl_;
};

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string request_path;
};

// The parts of an http(s) URL; nullopt for another scheme or a URL that
// could bend the request.
std::optional<Target> targetOf(std::string_view url) {
    Target t;
    if (startsWithIgnoringCase(url, kHttpsScheme)) {
        t.tls = true;
    } else if (!startsWithIgnoringCase(url, kHttpScheme)) {
        return std::nullopt;
    }
    // A line break or blank would split the request line or add a header, and a NUL would cut the
    // C string passed to the parser. The length 5 is spelled out because the set itself begins
    // with a NUL.
    if (url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string_view::npos) {
        return std::nullopt;
    }
    // Schemes are case-insensitive (RFC 3986 section 3.1); the parser
    // knows the lower-case ones.
    const std::string_view scheme = t.tls ? kHttpsScheme : kHttpScheme;
    const std::string text = std::string(scheme) + std::string(url.substr(scheme.size()));
    int tls = 0;
    char *host = nullptr;
    char *port = nullptr;
    char *path = nullptr;
    char *query = nullptr;
    const bool parsed = OSSL_HTTP_parse_url(text.c_str(), &tls, nullptr, &host, &port, nullptr,
                                            &path, &query, nullptr) == 1;
    // A failed parse leaves entries in the error queue, which must not be there when SSL_get_error
    // is used later.
    ERR_clear_error();
    if (parsed && host != nullptr && host[0] != '\0' && port != nullptr && path != nullptr) {
        t.host = host;
        t.port = port;
        t.request_path = path;
        // The parser takes the "?" off the query, so it is put back. A fragment is not asked for
        // and so does not reach the server.
        if (query != nullptr && query[0] != '\0') {
            t.request_path += "?";
            t.request_path += query;
        }
    }
    // OPENSSL_free accepts null, so one clean-up serves both a good and a failed parse.
    OPENSSL_free(host);
    OPENSSL_free(port);
    OPENSSL_free(path);
    OPENSSL_free(query);
    // An empty host also stands for a part that was missing above, since the copies are made only
    // when all of them are there.
    if (!parsed || t.host.empty() || (tls != 0) != t.tls) {
        return std::nullopt;
    }
    return t;
}

std::string requestFor(const Target &t) {
    // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
    // port: "::1" with port 8080 gives "[::1]:8080". The scheme's default port is left out.
    const bool v6 = t.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + t.host + "]" : t.host;
    if (t.port != (t.tls ? "443" : "80")) {
        host += ":" + t.port;
    }
    return "GET " + t.request_path + " HTTP/1.0\r\nHost: " + host +
           "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

}  // namespace

HttpAnswer parseHttpAnswer(std::span<const uint8_t> bytes, bool at_end, size_t max_body) {
    HttpAnswer answer;
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    const size_t head_end = text.find(kHeadEnd);
    if (head_end == std::string_view::npos) {
        // Without a blank line the head is still open, which is fine until it outgrows the bound
        // or the peer closes.
        const bool hopeless = text.size() > kMaxHttpHead || at_end;
        answer.state = hopeless ? HttpAnswer::State::kFailed : HttpAnswer::State::kIncomplete;
        return answer;
    }
    // From here on failure is the default, and each early return means it unless the state is set
    // again.
    answer.state = HttpAnswer::State::kFailed;
    // Counts the blank line too: a head_end of 16380 makes 16384 bytes and passes, 16381 fails.
    // This catches a large head whose end came in the same read.
    if (head_end + kHeadEnd.size() > kMaxHttpHead) {
        return answer;
    }
    const std::string_view head = text.substr(0, head_end);
    const size_t status_end = head.find(kLineEnd);
    const std::optional<int> status = statusCode(head.substr(0, status_end));
    HeadFields fields;
    const std::string_view lines = status_end == std::string_view::npos
                                       ? std::string_view()
                                       : head.substr(status_end + kLineEnd.size());
    // An unreadable status line compares unequal to 200 as well, so it fails like any other code.
    if (status != kStatusOk || !readHeaderLines(lines, max_body, &fields)) {
        return answer;
    }
    const std::span<const uint8_t> body = bytes.subspan(head_end + kHeadEnd.size());
    if (fields.content_length) {
        // Once the stated length is there the answer is done without waiting for the close, and
        // bytes beyond it are dropped. A length of 0 is done at once, with an empty body.
        if (body.size() < *fields.content_length) {
            answer.state = at_end ? HttpAnswer::State::kFailed : HttpAnswer::State::kIncomplete;
            return answer;
        }
        answer.body.assign(body.begin(), body.begin() + static_cast<long>(*fields.content_length));
        answer.state = HttpAnswer::State::kDone;
        return answer;
    }
    // Tested before at_end, so a body without a length is given up as soon as it passes the bound.
    if (body.size() > max_body) {
        return answer;
    }
    // With no length, only an orderly close shows that the body is whole.
    if (!at_end) {
        answer.state = HttpAnswer::State::kIncomplete;
        return answer;
    }
    answer.body.assign(body.begin(), body.end());
    answer.state = HttpAnswer::State::kDone;
    return answer;
}

std::optional<std::vector<uint8_t>> readHttpUrl(std::string_view url, const UrlReadLimits &limits) {
    const Clock::time_point deadline = Clock::now() + limits.time;
    const std::optional<Target> target = targetOf(url);
    if (!target) {
        return std::nullopt;
    }
    UniqueFd fd = connectTo(target->host, target->port, deadline);
    if (!fd.valid()) {
        return std::nullopt;
    }
    Connection conn(std::move(fd), deadline);
    // For https nothing is sent until the handshake, with its certificate check, has succeeded.
    if ((target->tls && !conn.startTls(target->host)) || !conn.sendAll(requestFor(*target))) {
        return std::nullopt;
    }
    std::vector<uint8_t> received;
    for (;;) {
        const Connection::Read r = conn.readSome(&received);
        const HttpAnswer answer =
            parseHttpAnswer(received, r == Connection::Read::kEnd, limits.max_body);
        if (answer.state == HttpAnswer::State::kDone) {
            return answer.body;
        }
        // After a failed read the parser may still say kIncomplete, as it got no new bytes;
        // testing r as well ends the loop.
        if (answer.state == HttpAnswer::State::kFailed || r != Connection::Read::kData) {
            return std::nullopt;
        }
    }
}

}  // namespace pelk::app
