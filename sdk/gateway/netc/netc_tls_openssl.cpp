// The standard TLS session over OpenSSL.
#include <openssl/err.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/netc/netc_record_sink.h"
#include "sdk/gateway/netc/netc_tls_session.h"
#include "platform/core/pelk_state_dir.h"

namespace {

class OpenSslSession final : public NetcTlsSession {
public:
    OpenSslSession(SslCtxPtr ctx, SslPtr ssl) : ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

    int handshake() override { return track(SSL_connect(ssl_.get())); }
    int read(void *buf, size_t size) override {
        int n = static_cast<int>(size > INT32_MAX ? INT32_MAX : size);
        const int result = track(SSL_read(ssl_.get(), buf, n));
        if (sinking_ && !held_ && sealed_.size() > sent_) {
            // A read may answer the peer (a key update): that record goes
            // now if the socket takes it, else with the next write.
            const int error = error_;
            const int sys = errno_;
            (void)send_sealed();
            error_ = error;
            errno_ = sys;
        }
        return result;
    }
    int write(const void *data, size_t size) override {
        if (sinking_) {
            const std::span<const uint8_t> piece(static_cast<const uint8_t *>(data), size);
            return write_records(std::span<const std::span<const uint8_t>>(&piece, 1));
        }
        int n = static_cast<int>(size > INT32_MAX ? INT32_MAX : size);
        return track(SSL_write(ssl_.get(), data, n));
    }
    int write_records(std::span<const std::span<const uint8_t>> pieces) override {
        if (queued_ == 0) {
            size_t total = 0;
            for (const std::span<const uint8_t> piece : pieces) {
                total += piece.size();
            }
            if (total > INT_MAX) {
                error_ = SSL_ERROR_SSL;
                return -1;
            }
            if (total == 0) {
                return 0;
            }
            if (!sinking_ && !start_sink()) {
                return -1;
            }
            for (const std::span<const uint8_t> piece : pieces) {
                size_t written = 0;
                if (!piece.empty() &&
                    track(SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &written)) != 1) {
                    return -1;
                }
            }
            queued_ = total;
        }
        if (!send_sealed()) {
            return -1;
        }
        const int done = static_cast<int>(queued_);
        queued_ = 0;
        error_ = SSL_ERROR_NONE;
        return done;
    }
    int seal_records(std::span<const std::span<const uint8_t>> pieces,
                     std::vector<uint8_t> &out) override {
        size_t total = 0;
        for (const std::span<const uint8_t> piece : pieces) {
            total += piece.size();
        }
        if (total > INT_MAX) {
            error_ = SSL_ERROR_SSL;
            return -1;
        }
        if (!sinking_ && !start_sink()) {
            return -1;
        }
        held_ = true;
        int result = static_cast<int>(total);
        for (const std::span<const uint8_t> piece : pieces) {
            size_t written = 0;
            if (!piece.empty() &&
                track(SSL_write_ex(ssl_.get(), piece.data(), piece.size(), &written)) != 1) {
                result = -1;
                break;
            }
        }
        (void)take_output(out);
        held_ = true;
        if (result >= 0) {
            error_ = SSL_ERROR_NONE;
        }
        return result;
    }
    bool take_output(std::vector<uint8_t> &out) override {
        // A write_records that waited for the socket handed its records
        // over as well: they go with these, in order.
        queued_ = 0;
        if (sealed_.size() == sent_) {
            held_ = false;
            return false;
        }
        out.insert(out.end(), sealed_.begin() + static_cast<std::ptrdiff_t>(sent_), sealed_.end());
        sealed_.clear();
        sent_ = 0;
        return true;
    }
    int error(int result) const override { return result > 0 ? SSL_ERROR_NONE : error_; }
    int sys_errno() const override { return errno_; }
    bool peer_ended() const override { return ended_; }
    size_t pending() const override {
        int n = SSL_pending(ssl_.get());
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    bool has_buffered_input() const override { return SSL_has_pending(ssl_.get()) == 1; }
    void read_ahead() override { SSL_set_read_ahead(ssl_.get(), 1); }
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
    // From now on records are sealed into sealed_ rather than written to the
    // socket; only once the handshake is over, so the handshake keeps the
    // library's own writing.
    bool start_sink() {
        const BIO_METHOD *method = pelk::netc::record_sink_method();
        const int fd = SSL_get_wfd(ssl_.get());
        BIO *sink = method == nullptr ? nullptr : BIO_new(method);
        if (sink == nullptr || fd < 0 || SSL_is_init_finished(ssl_.get()) != 1) {
            BIO_free(sink);
            error_ = SSL_ERROR_SSL;
            failure_ = "records cannot be sealed for one send";
            return false;
        }
        BIO_set_data(sink, &sealed_);
        fd_ = fd;
        SSL_set0_wbio(ssl_.get(), sink);
        sinking_ = true;
        return true;
    }

    // Sends what is sealed and not yet sent; false with error_ set when the
    // socket takes no more now (want-write) or failed.
    bool send_sealed() {
        while (sent_ < sealed_.size()) {
            const ssize_t n =
                ::send(fd_, sealed_.data() + sent_, sealed_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                errno_ = errno;
                error_ = errno_ == EAGAIN || errno_ == EWOULDBLOCK ? SSL_ERROR_WANT_WRITE
                                                                   : SSL_ERROR_SYSCALL;
                return false;
            }
            sent_ += static_cast<size_t>(n);
        }
        // The buffer keeps its capacity: the next burst allocates nothing.
        sealed_.clear();
        sent_ = 0;
        return true;
    }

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
        ended_ = ended_by_peer(e);
        ERR_clear_error();
        return result;
    }

    // A reset reads as a system error; the end of the stream as a system
    // error without an error number (library 1.1) or as its own reason
    // (library 3).
    bool ended_by_peer(unsigned long e) const {
        if (error_ == SSL_ERROR_SYSCALL) {
            return netc_errno_ends_stream(errno_) || (e == 0 && errno_ == 0);
        }
        return error_ == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL &&
               ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    }

    SslCtxPtr ctx_;
    SslPtr ssl_;
    int error_ = SSL_ERROR_NONE;
    int errno_ = 0;
    bool ended_ = false;
    std::string failure_;
    // Records sealed for the socket and how much of them left already.
    std::vector<uint8_t> sealed_;
    size_t sent_ = 0;
    size_t queued_ = 0;  // bytes of the write whose records wait in sealed_
    bool sinking_ = false;
    // A writer of seal_records sends what is sealed: the session sends
    // nothing itself.
    bool held_ = false;
    int fd_ = -1;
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
