/*
 * Puts a GM-TLS client session behind the same interface as the standard TLS one, so that callers
 * need not know which protocol runs. A context is built first from the trust and host name
 * settings, then a session is made from it on a connected descriptor. The adapter keeps no state
 * beyond that session: calls pass straight through, and errors, buffered bytes and certificates
 * are read from it on demand.
 */
#include "sdk/gateway/netc/netc_tls_gm.h"

#include "sdk/gateway/gmtls/gmtls_context.h"
#include "sdk/gateway/gmtls/gmtls_session.h"

namespace {

using pelk::gmtls::Context;

class GmSession final : public NetcTlsSession {
public:
    // Takes sole ownership. The methods use s_ unchecked, so it must not be null; netc_gm_session
    // tests that beforehand.
    explicit GmSession(std::unique_ptr<pelk::gmtls::Session> s) : s_(std::move(s)) {}

    int handshake() override { return s_->handshake(); }
    int read(void *buf, size_t size) override { return s_->read(buf, size); }
    int write(const void *data, size_t size) override { return s_->write(data, size); }
    int write_records(std::span<const std::span<const uint8_t>> pieces) override {
        return s_->write_records(pieces);
    }
    int seal_records(std::span<const std::span<const uint8_t>> pieces,
                     std::vector<uint8_t> &out) override {
        return s_->seal_records(pieces, out);
    }
    bool take_output(std::vector<uint8_t> &out) override { return s_->take_output(out); }
    // A positive result is success whatever the session last recorded; 0 and negative results
    // report its last error.
    int error(int result) const override {
        return result > 0 ? pelk::gmtls::kErrorNone : s_->last_error();
    }
    int sys_errno() const override { return s_->last_errno(); }
    // The end of the stream is a system error without an error number.
    bool peer_ended() const override {
        return s_->last_error() == pelk::gmtls::kErrorSyscall &&
               (s_->last_errno() == 0 || netc_errno_ends_stream(s_->last_errno()));
    }
    size_t pending() const override { return s_->pending(); }
    bool has_buffered_input() const override {
        // Decrypted bytes and input not yet decrypted both count, since the socket signals neither
        // again.
        return s_->pending() > 0 || s_->connection().buffered_input() > 0;
    }
    // The connection reads what the socket holds in one call already.
    void read_ahead() override {}
    long verify_result() const override { return s_->verify_result(); }
    int chain_length() const override {
        return static_cast<int>(s_->connection().peer_chain().size());
    }
    X509 *chain_at(int index) const override {
        const auto &chain = s_->connection().peer_chain();
        // The sign is tested before the cast, which would turn -1 into a huge index. The pointer
        // is borrowed from the session's chain.
        return index >= 0 && static_cast<size_t>(index) < chain.size() ? chain[index].get()
                                                                       : nullptr;
    }
    std::string failure() const override { return s_->connection().failure(); }

private:
    std::unique_ptr<pelk::gmtls::Session> s_;
};

}  // namespace

NetcGmContext netc_gm_context(const NetcGmSettings &settings, std::string &error) {
    pelk::gmtls::Config config;
    config.role = pelk::gmtls::Role::kClient;
    // Peer verification is always on; the default trust paths apply beside `ca_file`, which may be
    // empty.
    config.verify_peer = true;
    config.ca_file = settings.ca_file;
    config.use_default_ca_paths = true;
    config.host_name = settings.host_name;
    return Context::create(config, error);
}

std::unique_ptr<NetcTlsSession> netc_gm_session(NetcGmContext context, int fd) {
    auto session = pelk::gmtls::Session::create(std::move(context), fd);
    // Without this check the wrapper would hold a null session and fail at its first call.
    if (!session) {
        return nullptr;
    }
    return std::make_unique<GmSession>(std::move(session));
}
