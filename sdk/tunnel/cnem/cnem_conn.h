// One TLS (or GM-TLS) connection of the tunnel. Three threads use it: the
// event loop reads, the tunnel task sends control frames and the extension's
// packet thread sends data frames. The TLS library does not allow two calls
// on one session at the same time, so every call into the session holds the
// connection's session lock, for as long as the call seals or opens records
// and no longer: a writer seals its records under the lock and sends them
// after it, and waits for the socket without it, so a reader is held up
// neither by a send nor by a waiting writer. Writers are serialised among
// themselves by a second lock, which also keeps the sealed records in the
// order of their sequence numbers on the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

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
    // is freed only by the destructor. What was written still reaches the
    // peer, then the end of the stream: the close of a tunnel that ends,
    // whose quit the gateway must read.
    void shutdown();
    // Ends every wait on the socket as shutdown() does, and makes the close
    // (the destructor) reset the connection and drop what the kernel still
    // holds to send: nothing written into it reaches the peer after that.
    // For a connection being replaced.
    void abort();

private:
    // Sends out_ from out_sent_ on, waiting for the socket until deadline;
    // false when the time ran out or the socket failed.
    bool send_out(std::chrono::steady_clock::time_point deadline);

    NetcSocket *sock_;
    std::mutex ssl_lock_;
    std::mutex write_lock_;
    std::atomic<uint32_t> control_waiting_{0};
    // Sealed records not yet sent, and how much of them left already: a
    // write that ran out of time leaves the rest to go before the next
    // one's. Under write_lock_; keeps its capacity from write to write.
    std::vector<uint8_t> out_;
    size_t out_sent_ = 0;
};
