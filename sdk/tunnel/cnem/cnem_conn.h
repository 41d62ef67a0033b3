// One TLS (or GM-TLS) connection of the tunnel. Three threads use it: the
// event loop reads, the tunnel task sends control frames and the extension's
// packet thread sends data frames. The TLS library does not allow two calls
// on one session at the same time, so every call into the session holds the
// connection's session lock; reads never wait and writes wait for the socket
// without that lock, so a reader is never held up by a waiting writer. Writers
// are serialised among themselves by a second lock, because a write the
// library could not finish must be repeated before another one starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

struct NetcSocket;

class CnemConn {
public:
    // Takes over a connected TLS socket (closed with NETC_Socket_Close).
    explicit CnemConn(NetcSocket *sock);
    ~CnemConn();
    CnemConn(const CnemConn &) = delete;
    CnemConn &operator=(const CnemConn &) = delete;

    NetcSocket *socket() const { return sock_; }

    // One read that does not wait: bytes (> 0), 0 when nothing is there now,
    // -1 when the peer closed the stream or the session failed.
    int32_t read_some(std::span<uint8_t> buf);
    // True when the session holds input it has not handed out yet, which no
    // readable event of the socket will announce.
    bool buffered();
    // Who writes: the tunnel task's control frames (keepalive, requests,
    // DHCP) go before the packet thread's data frames. A packet that finds a
    // control frame waiting is dropped rather than queued ahead of it, so a
    // packet thread sending without pause never starves the keepalive.
    enum class Writer { kControl, kPacket };
    // Writes the whole frame, as one record, within the send time limit: 0,
    // or 1.
    uint32_t write_all(std::span<const uint8_t> data, Writer writer);
    // Writes each frame as one record of its own, all of them in one send
    // when the socket takes them, within the send time limit: 0, or 1.
    uint32_t write_records(std::span<const std::span<const uint8_t>> frames, Writer writer);
    // Ends every wait on the socket (both directions shut down); the session
    // is freed only by the destructor.
    void shutdown();

private:
    NetcSocket *sock_;
    std::mutex ssl_lock_;
    std::mutex write_lock_;
    std::atomic<uint32_t> control_waiting_{0};
};
