// The test gateway: TLS listeners on a list of addresses, one thread per
// connection, one request per connection, answered by the first connect or
// the authentication side, and bent by the listener's faults.
//
// Hostile clients hold a connection only so long: the handshake has an
// overall deadline, every later wait has its own, and when every slot is
// taken the oldest connection still in its handshake gives way to a new one.
// A connection's descriptor is closed as soon as its thread is done with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/gateway/lib/auth_service.h"
#include "tools/gateway/lib/gm_pki.h"
#include "tools/gateway/lib/gateway_config.h"
#include "tools/gateway/lib/request_log.h"
#include "tools/gateway/lib/stream_transport.h"
#include "tools/gateway/lib/tls_pki.h"
#include "tools/gateway/lib/tunnel_hub.h"

namespace pelk::gw {

class Gateway {
public:
    // `gm` holds the GM-TLS certificates; listeners with protocol gmtls need it.
    Gateway(Config config, PemBundle pem, std::optional<GmPemBundle> gm = std::nullopt);
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Binds every listener and starts serving; false with a reason otherwise.
    bool start(std::string &error);
    // Stops accepting, ends every open connection and joins all threads.
    void stop();

    size_t listener_count() const { return listeners_.size(); }
    uint16_t port(size_t listener) const;
    std::string address(size_t listener) const;
    const char *protocol(size_t listener) const;

    // Replaces accounts, answers and faults while serving. The listener list
    // must stay as it was: only each listener's faults and answer are taken.
    void set_config(Config config);

    RequestLog &log() { return log_; }
    AuthService &auth() { return auth_; }
    TunnelHub &tunnel() { return tunnel_; }
    const PemBundle &pem() const { return pem_; }

    // The first connect answer a listener gives now (links resolved).
    FirstConnectReply first_connect_reply(size_t listener) const;

    // Connections open now: still in their handshake, or past it.
    struct ConnectionCounts {
        size_t handshaking = 0;
        size_t serving = 0;
    };
    ConnectionCounts connections() const;

private:
    struct Listener {
        ListenerConfig config;
        int fd = -1;
        uint16_t port = 0;
        StreamFactory *streams = nullptr;
        std::thread thread;
    };
    // One accepted connection. The fields but `done` are guarded by
    // workers_mu_; the worker owns the descriptor and closes it, after
    // setting fd to -1 so that nobody shuts down a number reused since.
    struct Conn {
        int fd = -1;
        uint64_t order = 0;  // accept order: the lowest is the oldest
        bool handshaking = true;
        bool dropped = false;  // shut down to make room for a newer connection
        std::atomic<bool> done{false};
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<Conn> conn;
    };
    struct Request;

    bool make_gm_factory(std::string &error);
    void accept_loop(size_t index);
    bool make_room(size_t max_connections);
    void serve(size_t index, const std::shared_ptr<Conn> &conn, int fd, const std::string &peer);
    void serve_connection(size_t index, Conn &conn, int fd, const std::string &peer);
    bool run_handshake(Stream &s, Conn &conn, RequestRecord &record);
    void end_connection(Conn &conn, int fd);
    void reap_workers(bool all);

    std::optional<Fault> fault_for(size_t index, RequestKind kind) const;
    bool read_exact(Stream &s, std::vector<uint8_t> &buf, size_t want, int timeout_ms) const;
    void answer(Stream &s, int fd, const Reply &reply, const std::optional<Fault> &fault,
                RequestRecord &record);
    void wait_for_peer_close(int fd, Stream *s);

    std::optional<Reply> first_connect(size_t index, Stream &s, std::vector<uint8_t> &buf,
                                       const std::optional<Fault> &fault, RequestRecord &record);
    std::optional<Reply> host_identity(Stream &s, std::vector<uint8_t> &buf,
                                       const std::optional<Fault> &fault, RequestRecord &record);
    std::optional<Reply> http_request(size_t index, Stream &s, std::vector<uint8_t> &buf,
                                      std::optional<Fault> &fault, RequestRecord &record);
    void dispatch(size_t index, Stream &s, int fd, RequestRecord &record);

    Config config_;  // guarded by config_mu_ once serving
    mutable std::mutex config_mu_;
    PemBundle pem_;
    std::optional<GmPemBundle> gm_pem_;
    std::unique_ptr<StreamFactory> tls_;
    std::unique_ptr<StreamFactory> gmtls_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    RequestLog log_;
    AuthService auth_;
    TunnelHub tunnel_{log_, auth_};  // tunnel sessions, UDP, TUN, control socket

    int stop_fd_ = -1;  // eventfd that wakes the acceptors
    std::atomic<bool> stopping_{false};
    mutable std::mutex workers_mu_;
    std::list<Worker> workers_;
    uint64_t accepted_ = 0;  // guarded by workers_mu_
    bool started_ = false;
};

}  // namespace pelk::gw
