// A scripted gateway for the tunnel module's tests: a TLS server on a
// loopback port with a certificate for 127.0.0.1, driven from the test's own
// thread. It reads the client's frames by their length field and writes
// whatever bytes the test gives it, one TLS record per write, so a test
// chooses how frames fall into records.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sdk/gateway/tests/netc/tls_test_kit.h"

namespace cnem_test {

class TunnelPeer {
public:
    TunnelPeer();
    ~TunnelPeer();
    TunnelPeer(const TunnelPeer &) = delete;
    TunnelPeer &operator=(const TunnelPeer &) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string &ca_pem() const { return ca_pem_; }

    // Accepts the next connection and completes the handshake (replacing
    // the connection before it); false after `timeout_ms`.
    bool accept(int timeout_ms = 20000);
    // The client's next whole frame; nothing after `timeout_ms`, or when the
    // client closed the connection.
    std::optional<std::vector<uint8_t>> read_frame(int timeout_ms = 20000);
    // The bytes of the client's next TLS record, whole (a record carries at
    // most 16384 bytes, which one read returns); nothing after
    // `timeout_ms`. Not to be mixed with read_frame on one connection.
    std::optional<std::vector<uint8_t>> read_record(int timeout_ms = 20000);
    // One TLS record with these bytes.
    bool write(std::span<const uint8_t> bytes);
    // One TLS record for each of these, all of them handed to the socket in
    // one send, so that they reach the client together.
    bool write_together(const std::vector<std::vector<uint8_t>> &records);
    // True when the client closes the connection within `timeout_ms`,
    // discarding anything it still sends.
    bool wait_closed(int timeout_ms = 20000);
    // Ends the TLS session and the connection.
    void close_conn();
    // Ends the connection with a reset, once the client has acknowledged
    // everything written (it lies in the client's receive queue, which a
    // reset does not clear): the client's next send fails. False when the
    // client took nothing within `timeout_ms`.
    bool reset_conn(int timeout_ms = 20000);

private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::string ca_pem_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    std::vector<uint8_t> in_;
};

}  // namespace cnem_test
