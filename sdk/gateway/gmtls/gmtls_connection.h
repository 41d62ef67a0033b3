// One GM-TLS connection held in memory: bytes from the peer go in with
// feed(), bytes for the peer come out of output(). No I/O happens here, so
// whole handshakes run in tests without sockets; gmtls_session.h puts a
// connected descriptor around it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_context.h"
#include "sdk/gateway/gmtls/gmtls_messages.h"
#include "sdk/gateway/gmtls/gmtls_record.h"

namespace pelk::gmtls {

enum class State {
    kStart,
    // client
    kWaitServerHello,
    kWaitCertificate,
    kWaitKeyExchange,
    kWaitCertRequestOrDone,
    kWaitHelloDone,
    // server
    kWaitClientHello,
    kWaitClientKeyExchange,
    // both
    kWaitChangeCipherSpec,
    kWaitFinished,
    kConnected,
    kClosed,  // the peer sent close_notify
    kFailed,
};

const char *state_name(State s);

enum class Progress {
    kDone,       // handshake complete, or application data returned
    kNeedInput,  // feed more bytes from the peer, then call again
    kClosed,     // the peer closed the connection with close_notify
    kFailed,     // fatal error; an alert may wait in output()
};

class Connection {
public:
    explicit Connection(std::shared_ptr<const Context> ctx);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Bytes received from the peer.
    void feed(std::span<const uint8_t> data);
    // Drives the handshake as far as the input allows.
    Progress handshake();
    // Copies decrypted application data into out; n is the count on kDone.
    Progress read(std::span<uint8_t> out, size_t &n);
    // Protects data as application records into output(); false when the
    // connection is not established or the record cannot be built.
    [[nodiscard]] bool write(std::span<const uint8_t> data);

    // Queues close_notify for a server that ends a connection in order
    // (RFC 4346 section 7.2.1). False for a client, which never sends one:
    // the gateway connection is simply closed; false too before the
    // handshake ends.
    [[nodiscard]] bool send_close_notify();

    // Decrypted bytes waiting to be read. A read that empties them opens the
    // next whole record already fed in, so 0 means nothing complete is left.
    size_t pending() const { return app_in_.size() - app_pos_; }
    // Bytes waiting to go to the peer; drop them with consume_output() once sent.
    std::span<const uint8_t> output() const { return out_; }
    void consume_output(size_t n);
    // Bytes fed in but not yet processed.
    size_t buffered_input() const { return in_.size() - in_pos_; }

    State state() const { return state_; }
    bool established() const { return state_ == State::kConnected; }
    // OpenSSL's verification result of the peer's chain (X509_V_OK when
    // verification passed or was off).
    long verify_result() const { return verify_result_; }
    uint8_t alert_sent() const { return alert_sent_; }          // 0 when none
    uint8_t alert_received() const { return alert_received_; }  // 0 when none
    // Short reason of a failure for the log; never holds secret material.
    const std::string &failure() const { return failure_; }
    // The peer's certificates in the order they came (client role).
    const std::vector<X509Ptr> &peer_chain() const { return peer_chain_; }
    // The last certificate of that chain (whose issuer names the gateway's
    // CA), or nullptr before the Certificate message.
    X509 *last_chain_certificate() const {
        return peer_chain_.empty() ? nullptr : peer_chain_.back().get();
    }

private:
    // Record layer.
    Progress process(bool stop_on_app_data);
    uint8_t handle_record(uint8_t type, std::span<const uint8_t> fragment);
    uint8_t handle_alert(std::span<const uint8_t> fragment);
    uint8_t handle_change_cipher_spec(std::span<const uint8_t> fragment);
    uint8_t handle_handshake_fragment(std::span<const uint8_t> fragment);
    uint8_t handle_handshake(uint8_t type, std::span<const uint8_t> body,
                             std::span<const uint8_t> whole);
    [[nodiscard]] bool send_record(uint8_t type, std::span<const uint8_t> data);
    [[nodiscard]] bool send_handshake(std::span<const uint8_t> message);
    [[nodiscard]] bool send_change_cipher_spec();
    void fail(uint8_t alert, const char *reason);
    // The one place the state changes; traces "old -> new".
    void set_state(State s);

    // Client steps.
    uint8_t client_start();
    uint8_t client_server_hello(std::span<const uint8_t> body);
    uint8_t client_certificate(std::span<const uint8_t> body);
    uint8_t client_key_exchange(std::span<const uint8_t> body);
    uint8_t client_hello_done(std::span<const uint8_t> body);
    // Server steps.
    uint8_t server_client_hello(std::span<const uint8_t> body);
    uint8_t server_client_key_exchange(std::span<const uint8_t> body);
    // Both.
    uint8_t finished(std::span<const uint8_t> body);
    [[nodiscard]] bool send_finished();
    [[nodiscard]] bool derive_keys(std::span<const uint8_t> pre_master);
    [[nodiscard]] bool verify_data(bool from_client, std::span<uint8_t> out);

    std::shared_ptr<const Context> ctx_;
    bool client_;
    State state_ = State::kStart;

    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> hs_buf_;
    std::vector<uint8_t> app_in_;
    size_t app_pos_ = 0;

    bool read_protected_ = false;
    bool write_protected_ = false;
    CipherState read_state_;
    CipherState write_state_;
    CipherState pending_read_;
    CipherState pending_write_;

    Sm3Hash transcript_;
    Random client_random_{};
    Random server_random_{};
    SecretBytes master_;
    std::vector<X509Ptr> peer_chain_;
    bool cert_requested_ = false;

    long verify_result_ = 0;
    uint8_t alert_sent_ = 0;
    uint8_t alert_received_ = 0;
    std::string failure_;
};

}  // namespace pelk::gmtls
