// The standard TLS session over OpenSSL.
#include <openssl/err.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/netc/netc_tls_session.h"
#include "platform/core/pelk_state_dir.h"

namespace {

class OpenSslSession final : public NetcTlsSession {
public:
    OpenSslSession(SslCtxPtr ctx, SslPtr ssl) : ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

    int handshake() override { return track(SSL_connect(ssl_.get())); }
    int read(void *buf, size_t size) override {
        int n = static_cast<int>(size > INT32_MAX ? INT32_MAX : size);
        return track(SSL_read(ssl_.get(), buf, n));
    }
    int write(const void *data, size_t size) override {
        int n = static_cast<int>(size > INT32_MAX ? INT32_MAX : size);
        return track(SSL_write(ssl_.get(), data, n));
    }
    int error(int result) const override { return result > 0 ? SSL_ERROR_NONE : error_; }
    int sys_errno() const override { return errno_; }
    size_t pending() const override {
        int n = SSL_pending(ssl_.get());
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    bool has_buffered_input() const override { return SSL_has_pending(ssl_.get()) == 1; }
    long verify_result() const override { return SSL_get_verify_result(ssl_.get()); }
    int chain_length() const override {
        STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl_.get());
        return chain == nullptr ? 0 : sk_X509_num(chain);
    }
    X509 *chain_at(int index) const override {
        STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl_.get());
        return chain == nullptr ? nullptr : sk_X509_value(chain, index);
    }
    std::string failure() const override { return failure_; }

private:
    // Classifies the result at once: SSL_get_error reads this thread's error
    // queue, which must hold only this call's entries.
    int track(int result) {
        if (result > 0) {
            error_ = SSL_ERROR_NONE;
            return result;
        }
        errno_ = errno;
        error_ = SSL_get_error(ssl_.get(), result);
        unsigned long e = ERR_peek_last_error();
        if (e != 0) {
            char text[256];
            ERR_error_string_n(e, text, sizeof(text));
            failure_ = text;
        }
        ERR_clear_error();
        return result;
    }

    SslCtxPtr ctx_;
    SslPtr ssl_;
    int error_ = SSL_ERROR_NONE;
    int errno_ = 0;
    std::string failure_;
};

}  // namespace

std::unique_ptr<NetcTlsSession> netc_openssl_session(SslCtxPtr ctx, SslPtr ssl) {
    return std::make_unique<OpenSslSession>(std::move(ctx), std::move(ssl));
}

std::string netc_gateway_ca_file() {
    std::string dir = pelk::state_dir();
    if (dir.empty()) {
        return {};
    }
    std::string path = dir + "/" + NETC_GATEWAY_CA_FILE;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return {};
    }
    return path;
}

bool netc_is_ip_literal(const char *name) {
    unsigned char buf[sizeof(struct in6_addr)];
    return name != nullptr &&
           (inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1);
}
