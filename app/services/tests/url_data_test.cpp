// Pictures and data read from http and https URLs: a server on loopback in
// this process answers as the cases need (whole, without a length, cut short,
// too large, never), over plain TCP and over TLS with a certificate of a root
// the test makes and hands to the reader as the system's trusted roots.
#include "app/services/url_data.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services/image_custom.h"
#include "platform/tests/support/mutation.h"
#include "platform/tests/support/scoped_env.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app {
namespace {

using namespace std::chrono_literals;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A file that cannot be opened yields an empty string, which SetUp turns into a failure for the
// picture.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed generation leaves a null pointer, which SetUp checks before the key is used in a server
// context.
KeyPtr newKey() {
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// A certificate for key named cn, signed by signer (issuer: issuer, or the
// certificate itself), valid for 127.0.0.1 unless it is a root.
CertPtr newCert(EVP_PKEY *key, const char *cn, EVP_PKEY *signer, X509 *issuer, bool root) {
    CertPtr cert(X509_new(), X509_free);
    // The field counts from zero, so 2 stands for X.509 version 3, the version that may carry the
    // extension added below.
    X509_set_version(cert.get(), 2);
    // Serial numbers must differ among certificates of one issuer. The root and the leaf are both
    // issued by the root, hence 1 and 2.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), root ? 1 : 2);
    // The validity starts a minute in the past, so the certificate is already valid when the
    // handshake follows at once. It ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // The issuer name is copied, so for a self-signed certificate the CN has to be in the subject
    // before this call. Otherwise issuer and subject would differ.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    // The extension text refers to no configuration section, so the context is told that it has no
    // database behind it.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    const char *ext_value = root ? "critical,CA:TRUE" : "IP:127.0.0.1";
    const int ext_nid = root ? NID_basic_constraints : NID_subject_alt_name;
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, ext_nid, ext_value);
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers every field and extension set above. A later
    // change would invalidate it.
    X509_sign(cert.get(), signer, EVP_sha256());
    return cert;
}

// What the server does with one request.
struct Reply {
    std::string bytes;   // sent as they are, then the connection is closed
    bool stall = false;  // nothing is sent until the server stops
};
using Handler = std::function<Reply(const std::string &request_line)>;

// A server on 127.0.0.1 that takes one connection at a time: reads the
// request's head, records its first line and answers as the handler says.
class LoopbackServer {
public:
    LoopbackServer(SSL_CTX *tls, Handler handler) : tls_(tls), handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
        // reads it back. Tests can then run side by side without a fixed port. If any of the three
        // calls fails, port_ stays 0, which the picture test asserts against.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::listen(listen_fd_, 8) == 0 &&
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
        // The thread starts last, when the socket, the port and the other members it uses are
        // ready.
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // The flag goes up first so that every waiting loop ends, then the thread is joined, and
        // only then is the listening socket closed. Closing it earlier would take the descriptor
        // away while the thread may still poll it.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        // Returns a copy made under the lock, since the server thread may append while a test
        // reads.
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Waits for fd to be readable; false once the server stops.
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of 50 ms lets the loop notice stop_ without a second descriptor to
            // wake it. A hang-up also counts as readable, and the read that follows then reports
            // the end.
            if (::poll(&p, 1, 50) > 0) {
                return true;
            }
        }
        return false;
    }
    void run() {
        while (readable(listen_fd_)) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // serve returns before the next accept, so connections are answered strictly in
                // turn. It has freed its TLS object by then, and the descriptor is closed here in
                // one place for all its return paths.
                serve(fd);
                ::close(fd);
            }
        }
    }
    void serve(int fd) {
        // Stays null for the plain server, and the reads and writes below choose their call by
        // that. SSL_set_fd does not hand over the descriptor, so freeing this object leaves fd
        // open for run() to close.
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
        if (tls_ != nullptr) {
            ssl.reset(SSL_new(tls_));
            SSL_set_fd(ssl.get(), fd);
            if (SSL_accept(ssl.get()) != 1) {
                return;  // the client refused the certificate
            }
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && readable(fd)) {
            const int n = ssl ? SSL_read(ssl.get(), buf, sizeof buf)
                              : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
            if (n <= 0) {
                return;
            }
            head.append(buf, static_cast<size_t>(n));
            // Four bytes are needed to judge the method. Without this check a TLS hello, which
            // need not contain a blank line, would keep the loop waiting for more input.
            if (head.size() >= 4 && !head.starts_with("GET ")) {
                return;  // no HTTP request (a TLS hello to the plain server)
            }
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // The lock covers just the append. The handler and a stalled reply run without it, so
            // requests() never waits for them.
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(line);
        }
        const Reply reply = handler_(line);
        if (reply.stall) {
            // The connection stays open and silent, so the client sees neither data nor an end and
            // has to give up by its own time bound. The destructor's stop_ releases the thread.
            while (!stop_) {
                std::this_thread::sleep_for(10ms);
            }
            return;
        }
        // The client may stop reading at its bound: a failed write ends it.
        for (size_t at = 0; at < reply.bytes.size();) {
            // A write may take less than it was offered, so the position moves by what was really
            // sent. The /stream answer has 19 bytes of head and 1048577 of body: 16 full pieces of
            // 65536 and a last one of 20, if each write takes its whole piece.
            const size_t n = std::min<size_t>(reply.bytes.size() - at, 65536);
            const int sent =
                ssl ? SSL_write(ssl.get(), reply.bytes.data() + at, static_cast<int>(n))
                    : static_cast<int>(::send(fd, reply.bytes.data() + at, n, MSG_NOSIGNAL));
            if (sent <= 0) {
                return;
            }
            at += static_cast<size_t>(sent);
        }
        // Sends the TLS closing alert, by which a client can tell a finished stream from one that
        // was cut off. This matters for answers without a length, whose body ends with the
        // connection.
        if (ssl) {
            (void)SSL_shutdown(ssl.get());
        }
    }

    // Borrowed from the fixture and not freed here, so the context must outlive the server. Null
    // means plain TCP.
    SSL_CTX *tls_;
    Handler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards requests_, which the server thread fills and the test thread reads.
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Each line in headers has to bring its own line end, because the one added after them is the
// blank line that closes the head. With no headers and body "abc" the result is the status line,
// an empty line and "abc".
std::string answer(const std::string &status, const std::string &headers, const std::string &body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

// Holds the test picture, a small certificate authority and two TLS contexts, one with a chain to
// the trusted root and one without. serve() holds the canned answers and is called from the server
// threads. It only reads png_, which SetUp fills before a server starts, so it needs no lock.
class UrlDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server's writes must not end the test when the client stops
        // reading at its bound.
        (void)::signal(SIGPIPE, SIG_IGN);
        png_ = readFile(std::string(PELK_APP_RESOURCES_DIR) + "/select@3x.png");
        ASSERT_FALSE(png_.empty());
        // The keys and certificates were made by the member initialisers, where nothing can be
        // asserted, so a failure shows up here as a null pointer.
        ASSERT_TRUE(root_key_ && root_ && leaf_key_ && leaf_ && stranger_);
        const std::string roots = dir_.path() + "/roots.pem";
        {
            FILE *f = std::fopen(roots.c_str(), "w");
            ASSERT_NE(f, nullptr);
            PEM_write_X509(f, root_.get());
            // Closing flushes the PEM text, so the file is complete before anything loads it as
            // the trusted roots.
            std::fclose(f);
        }
        // OpenSSL takes its default roots from these two variables. The file holds the test root
        // alone, and the folder is one the test never creates, so the roots installed on the
        // machine cannot influence the result. Both are members, so they last through the test
        // body.
        roots_ = std::make_unique<pelk_test::ScopedEnv>("SSL_CERT_FILE", roots);
        no_dir_ = std::make_unique<pelk_test::ScopedEnv>("SSL_CERT_DIR", dir_.path() + "/none");
        trusted_ = serverCtx(leaf_.get());
        untrusted_ = serverCtx(stranger_.get());
        ASSERT_TRUE(trusted_ && untrusted_);
    }

    SslCtxPtr serverCtx(X509 *cert) {
        SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        // The key is loaded after the certificate, and OpenSSL refuses a key that does not match
        // it. Both certificates were made for leaf_key_, so the same key serves either context.
        if (!ctx || SSL_CTX_use_certificate(ctx.get(), cert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx.get(), leaf_key_.get()) != 1) {
            return SslCtxPtr(nullptr, SSL_CTX_free);
        }
        return ctx;
    }

    // The answers by path.
    Reply serve(const std::string &line) {
        const std::string png_length = "Content-Length: " + std::to_string(png_.size()) + "\r\n";
        auto is = [&](const char *path) {
            // The whole request line has to match, with the query and the HTTP version. A request
            // written any other way falls through to the 404.
            return line == std::string("GET ") + path + " HTTP/1.0";
        };
        if (is("/pic.png") || is("/pic%20%E5%9B%BE.png?size=2")) {
            return {answer("200 OK", png_length + "Content-Type: image/png\r\n", png_)};
        }
        // Neither a length nor an encoding is given, so only the end of the connection marks the
        // end of the picture.
        if (is("/no-length.png")) {
            return {answer("200 OK", "", png_)};
        }
        // Announces the full length but sends half the picture, so the early end can be recognised
        // from the missing bytes.
        if (is("/cut.png")) {
            return {answer("200 OK", png_length, png_.substr(0, png_.size() / 2))};
        }
        if (is("/chunked.png")) {
            return {answer("200 OK", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n")};
        }
        if (is("/text")) {
            return {answer("200 OK", "Content-Length: 5\r\n", "hello")};
        }
        // Announces 16777217 bytes, one more than 16 MiB, while the body is just the small
        // picture. The announced number alone has to be enough to fail the read.
        if (is("/huge-length.png")) {
            return {answer("200 OK", "Content-Length: " + std::to_string((16 << 20) + 1) + "\r\n",
                           png_)};
        }
        // The body is 1048577 bytes without a length, so a reader limited to 1 << 20 finds out
        // only while it is reading that there is one byte too many.
        if (is("/stream")) {
            return {answer("200 OK", "", std::string((1 << 20) + 1, 'x'))};
        }
        if (is("/stall")) {
            return {"", true};
        }
        return {answer("404 Not Found", "Content-Length: 0\r\n", "")};
    }

    pelk_test::TempDir dir_{"pelk-url-data"};
    std::string png_;
    // Members are initialised in the order of their declaration, so each key must stand above the
    // certificates that it is used in, and the root above the leaf that names it as issuer.
    KeyPtr root_key_ = newKey();
    CertPtr root_ = newCert(root_key_.get(), "Url Test Root", root_key_.get(), nullptr, true);
    KeyPtr leaf_key_ = newKey();
    CertPtr leaf_ = newCert(leaf_key_.get(), "picture server", root_key_.get(), root_.get(), false);
    // The same server key under a certificate of its own: no trusted root.
    CertPtr stranger_ = newCert(leaf_key_.get(), "picture server", leaf_key_.get(), nullptr, false);
    std::unique_ptr<pelk_test::ScopedEnv> roots_;
    std::unique_ptr<pelk_test::ScopedEnv> no_dir_;
    SslCtxPtr trusted_{nullptr, SSL_CTX_free};
    SslCtxPtr untrusted_{nullptr, SSL_CTX_free};
};

TEST_F(UrlDataTest, GetImageByUrlReadsHttpAndHttpsPictures) {
    // The servers are locals, so their threads are joined before the fixture that the handlers
    // refer to is destroyed.
    LoopbackServer http(nullptr, [this](const std::string &l) { return serve(l); });
    LoopbackServer https(trusted_.get(), [this](const std::string &l) { return serve(l); });
    LoopbackServer stranger(untrusted_.get(), [this](const std::string &l) { return serve(l); });
    // Port 0 means that the server could not listen. Stopping here keeps the cases that expect no
    // picture from passing for that reason.
    ASSERT_NE(http.port(), 0);
    ASSERT_NE(https.port(), 0);
    ASSERT_NE(stranger.port(), 0);
    const std::string plain = "http://127.0.0.1:" + std::to_string(http.port());
    const std::string tls = "https://127.0.0.1:" + std::to_string(https.port());
    struct Case {
        std::string url;
        bool image;
    };
    // The pictures expected to load cover a known length, an end by close, escaping, a host name
    // and an upper-case scheme. The others must give null. The stranger server answers with the
    // same picture and the same key as the trusted one, so its certificate is the only thing that
    // can make the difference.
    const std::vector<Case> cases = {
        {plain + "/pic.png", true},
        // The text is escaped before it is a URL: the server sees the escapes.
        {plain + "/pic 图.png?size=2", true},
        {plain + "/no-length.png", true},
        // A name is looked up (the hosts file has it) before the deadline.
        {"http://localhost:" + std::to_string(http.port()) + "/pic.png", true},
        {tls + "/pic.png", true},
        {tls + "/no-length.png", true},
        {"HTTPS://127.0.0.1:" + std::to_string(https.port()) + "/pic.png", true},
        {plain + "/cut.png", false},
        {tls + "/cut.png", false},
        {plain + "/chunked.png", false},
        {plain + "/text", false},
        {plain + "/missing.png", false},
        {plain + "/huge-length.png", false},
        {"https://127.0.0.1:" + std::to_string(stranger.port()) + "/pic.png", false},
        // TLS spoken to a plain server, and plain HTTP to a TLS one.
        {"https://127.0.0.1:" + std::to_string(http.port()) + "/pic.png", false},
        {"http://127.0.0.1:" + std::to_string(https.port()) + "/pic.png", false},
        {"ftp://127.0.0.1/pic.png", false},
        {"http://", false},
    };
    for (const Case &c : cases) {
        image_custom::ImagePtr image = image_custom::getImageByURL(c.url);
        EXPECT_EQ(image != nullptr, c.image) << c.url;
        if (image) {
            // The file is the @3x variant: 66 by 72 pixels is 22 by 24 points at three pixels
            // each. The blank check makes sure that pixels were decoded and not just a size.
            EXPECT_EQ(image->pixel_width(), 66) << c.url;
            EXPECT_EQ(image->pixel_height(), 72) << c.url;
            EXPECT_FALSE(image->is_blank()) << c.url;
        }
    }
    // A snapshot taken after all reads have returned. It shows what really went over the wire: the
    // space became %20 and the Chinese character its three UTF-8 bytes, while the query stayed a
    // query.
    const std::vector<std::string> seen = http.requests();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /pic%20%E5%9B%BE.png?size=2 HTTP/1.0"),
              seen.end());
    // The server records a line only after SSL_accept has succeeded, so an empty list shows that
    // the client broke off during the handshake.
    EXPECT_TRUE(stranger.requests().empty()) << "no request to a server that is not trusted";
}

// The bounds: a body over the size bound fails as soon as it passes it, and a
// server that never answers fails the read when the time bound has passed.
TEST_F(UrlDataTest, ReadsStopAtTheirBounds) {
    LoopbackServer http(nullptr, [this](const std::string &l) { return serve(l); });
    LoopbackServer https(trusted_.get(), [this](const std::string &l) { return serve(l); });
    const std::string plain = "http://127.0.0.1:" + std::to_string(http.port());
    const std::string tls = "https://127.0.0.1:" + std::to_string(https.port());
    struct Case {
        std::string url;
        UrlReadLimits limits;
        std::optional<size_t> body;
    };
    // The size cases come in pairs around the bound: 1048577 bytes fail with a limit of 1048576
    // and pass with 1048577. The picture repeats this for an answer that announces its length.
    // Their 30 seconds are generous so that size alone decides, and the stalled cases have 300 ms
    // so that time alone does.
    const std::vector<Case> cases = {
        {plain + "/stream", {1 << 20, 30s}, std::nullopt},
        {plain + "/stream", {(1 << 20) + 1, 30s}, (1 << 20) + 1},
        {tls + "/stream", {1 << 20, 30s}, std::nullopt},
        {tls + "/stream", {(1 << 20) + 1, 30s}, (1 << 20) + 1},
        {plain + "/pic.png", {png_.size() - 1, 30s}, std::nullopt},
        {plain + "/pic.png", {png_.size(), 30s}, png_.size()},
        {plain + "/stall", {1 << 20, 300ms}, std::nullopt},
        {tls + "/stall", {1 << 20, 300ms}, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<std::vector<uint8_t>> data = readHttpUrl(c.url, c.limits);
        // Asserted rather than expected because the size check below reads c.body, which has a
        // value only if both sides agree.
        ASSERT_EQ(data.has_value(), c.body.has_value()) << c.url << " " << c.limits.max_body;
        if (data) {
            EXPECT_EQ(data->size(), *c.body) << c.url;
        }
    }
}

// The answer reader on damaged answers: every cut and every flipped bit of a
// good answer is read without a crash or an over-read, and a cut answer is
// never taken as whole.
TEST(HttpAnswer, DamagedAnswersAreNeverTakenForWholeOnes) {
    const std::string good = answer("200 OK", "Content-Length: 5\r\nX-A: b\r\n", "hello");
    const std::vector<uint8_t> bytes(good.begin(), good.end());
    // The second argument says whether the connection has ended and the third is the largest body
    // accepted. The undamaged answer has to pass first, or the checks on damaged copies would
    // prove nothing.
    const HttpAnswer whole = parseHttpAnswer(bytes, true, 1024);
    ASSERT_EQ(whole.state, HttpAnswer::State::kDone);
    EXPECT_EQ(std::string(whole.body.begin(), whole.body.end()), "hello");
    pelk_test::ForEachTruncation(bytes, [&](const std::vector<uint8_t> &cut) {
        // The answer announces 5 bytes, so any cut leaves the head or the body short: without its
        // last byte the body is "hell", 4 of 5. This has to hold whether or not the connection has
        // ended.
        EXPECT_NE(parseHttpAnswer(cut, true, 1024).state, HttpAnswer::State::kDone)
            << "cut to " << cut.size();
        EXPECT_NE(parseHttpAnswer(cut, false, 1024).state, HttpAnswer::State::kDone)
            << "cut to " << cut.size();
    });
    pelk_test::ForEachBitFlip(bytes, [&](const std::vector<uint8_t> &flipped, size_t) {
        const HttpAnswer a = parseHttpAnswer(flipped, true, 1024);
        // A flipped bit can leave a valid answer, so being taken as whole is no error here.
        // Flipping the lowest bit of the length turns 5 into 4, for example, and the body is then
        // "hell" with one byte to spare. What must hold in every case is the bound.
        if (a.state == HttpAnswer::State::kDone) {
            EXPECT_LE(a.body.size(), 1024u);
        }
    });
    struct Case {
        const char *name;
        std::string text;
        bool at_end;
        HttpAnswer::State state;
        const char *body;
    };
    // The first two cases have the same bytes and differ only in at_end: without a length, "abc"
    // is a whole body once the connection has closed and incomplete before that. The announced
    // 1025 is one over the bound of 1024 passed below. The last case has no blank line yet and
    // more could come, but a head that long must fail instead of waiting on.
    const std::vector<Case> cases = {
        {"HTTP/1.0, no length, at the end", "HTTP/1.0 200 OK\r\n\r\nabc", true,
         HttpAnswer::State::kDone, "abc"},
        {"no length, more may come", "HTTP/1.0 200 OK\r\n\r\nabc", false,
         HttpAnswer::State::kIncomplete, ""},
        {"bytes past the length are not the body", answer("200 OK", "Content-Length: 2\r\n", "abc"),
         false, HttpAnswer::State::kDone, "ab"},
        {"status without reason", "HTTP/1.1 200\r\n\r\n", true, HttpAnswer::State::kDone, ""},
        {"lengths that disagree",
         answer("200 OK", "Content-Length: 2\r\nContent-Length: 3\r\n", "abc"), true,
         HttpAnswer::State::kFailed, ""},
        {"length with a sign", answer("200 OK", "Content-Length: +3\r\n", "abc"), true,
         HttpAnswer::State::kFailed, ""},
        {"length over the bound", answer("200 OK", "Content-Length: 1025\r\n", ""), false,
         HttpAnswer::State::kFailed, ""},
        {"length past size_t", answer("200 OK", "Content-Length: 99999999999999999999999\r\n", ""),
         false, HttpAnswer::State::kFailed, ""},
        {"folded header line", answer("200 OK", "X-A: b\r\n c\r\n", ""), true,
         HttpAnswer::State::kFailed, ""},
        {"line without a colon", answer("200 OK", "nonsense\r\n", ""), true,
         HttpAnswer::State::kFailed, ""},
        {"redirect", answer("302 Found", "Location: /x\r\n", ""), true, HttpAnswer::State::kFailed,
         ""},
        {"status code of four digits", "HTTP/1.1 2000 OK\r\n\r\n", true, HttpAnswer::State::kFailed,
         ""},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", true, HttpAnswer::State::kFailed, ""},
        {"head over its bound", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHttpHead, 'a'), false,
         HttpAnswer::State::kFailed, ""},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> in(c.text.begin(), c.text.end());
        const HttpAnswer a = parseHttpAnswer(in, c.at_end, 1024);
        EXPECT_EQ(a.state, c.state) << c.name;
        // The body is compared only for whole answers, so the empty bodies listed with the other
        // states are placeholders.
        if (a.state == HttpAnswer::State::kDone) {
            EXPECT_EQ(std::string(a.body.begin(), a.body.end()), c.body) << c.name;
        }
    }
}

// The fuzz target's seeds and every cut and flipped bit of them: what is
// taken as whole is never larger than the bound or the input, and a cut seed
// is never taken as whole unless its end is where the connection ended.
TEST(HttpAnswer, SeedsAndTheirDamagedCopies) {
    const std::vector<pelk_test::CorpusSeed> seeds =
        pelk_test::ReadCorpus(PELK_HTTP_ANSWER_CORPUS_DIR);
    // An empty or misplaced corpus folder would let the loops below pass without checking
    // anything.
    ASSERT_GE(seeds.size(), 4u);
    constexpr size_t kBound = 4096;
    // Tries the input both as a connection still open and as one that has ended. The body is taken
    // out of the input, so one longer than the input would mean bytes read from somewhere else.
    auto sound = [](const std::vector<uint8_t> &in) {
        for (const bool at_end : {false, true}) {
            const HttpAnswer a = parseHttpAnswer(in, at_end, kBound);
            if (a.state == HttpAnswer::State::kDone &&
                (a.body.size() > kBound || a.body.size() > in.size())) {
                return false;
            }
        }
        return true;
    };
    for (const pelk_test::CorpusSeed &seed : seeds) {
        const bool whole =
            parseHttpAnswer(seed.bytes, true, kBound).state == HttpAnswer::State::kDone;
        // These two seeds are the only ones expected to be whole at the end of the connection. A
        // new seed that is also whole has to be added here by name.
        EXPECT_EQ(whole, seed.name == "length.txt" || seed.name == "close_delimited.txt")
            << seed.name;
        pelk_test::ForEachTruncation(seed.bytes, [&](const std::vector<uint8_t> &cut) {
            EXPECT_TRUE(sound(cut)) << seed.name << " cut to " << cut.size();
            // Checked only with the connection still open. Once it has ended, a body without a
            // length may stop anywhere, so a cut copy of such a seed can rightly count as whole,
            // and for that case sound() is the only demand.
            EXPECT_NE(parseHttpAnswer(cut, false, kBound).state, HttpAnswer::State::kDone)
                << seed.name << " cut to " << cut.size();
        });
        pelk_test::ForEachBitFlip(seed.bytes, [&](const std::vector<uint8_t> &flipped, size_t bit) {
            // A flipped copy may or may not still be a valid answer, so no state is expected, just
            // a body within both limits.
            EXPECT_TRUE(sound(flipped)) << seed.name << " bit " << bit;
        });
    }
}

}  // namespace
}  // namespace pelk::app
