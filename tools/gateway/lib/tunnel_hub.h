// The gateway's tunnel side: every tunnel by its session id (the UserID of
// the login), with its virtual address, DHCP lease, UDP key and client
// endpoint, the TLS connection serving it, the UDP sockets beside the TLS
// listeners, the network behind the gateway (a TUN device, or an echo
// answerer), the faults, and the control socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_coalesce.h"
#include "tools/gateway/lib/auth_service.h"
#include "tools/gateway/lib/control_socket.h"
#include "tools/gateway/lib/dhcp_server.h"
#include "tools/gateway/lib/request_log.h"
#include "tools/gateway/lib/stream_transport.h"
#include "tools/gateway/lib/tun_device.h"
#include "tools/gateway/lib/tunnel_config.h"
#include "tools/gateway/lib/tunnel_session.h"
#include "tools/gateway/lib/udp_outbox.h"
#include "tools/gateway/lib/udp_tunnel.h"

namespace pelk::gw {

// Bad input is recorded, but a flood of it must not grow the log without
// bound: beyond this many records a second the rest are counted.
inline constexpr size_t kBadInputRecordsPerSecond = 50;
inline constexpr int kHousekeepingMs = 1000;

struct TunnelStartOptions {
    std::vector<std::string> listener_addresses;  // one UDP socket beside each
    std::string tun_name;                         // empty: answer ICMP echo here
    std::string control_path;                     // empty: no control socket
};

struct TunnelSessionInfo {
    uint32_t session_id = 0;
    uint32_t address = 0;
    bool connected = false;
    bool udp = false;       // the detect probe was answered
    bool tls_only = false;  // the client switched to TLS
    uint64_t packets_from_client = 0;
    uint64_t packets_to_client = 0;
    // TLS records of the connection (one frame per record mode) and those
    // refused for holding more or less than one frame.
    uint64_t records_from_client = 0;
    uint64_t bad_records = 0;
    std::string peer;
};

class TunnelHub {
public:
    // Listens to the logins of `auth` for the whole of its life.
    TunnelHub(RequestLog &log, AuthService &auth);
    ~TunnelHub();
    TunnelHub(const TunnelHub &) = delete;
    TunnelHub &operator=(const TunnelHub &) = delete;

    bool start(const TunnelConfig &config, const TunnelStartOptions &options, std::string &error);
    // Ends the threads and sockets; call once no connection is served any more.
    void stop();
    // Takes network settings and faults of a new configuration; sessions,
    // addresses and the faults added at run time stay.
    void set_config(const TunnelConfig &config);

    uint16_t udp_port(size_t listener) const;
    bool stopping() const { return stopping_; }

    // Serves a connection whose first frame header (in `first`) is a tunnel's.
    void serve(size_t listener, Stream &stream, int fd, RequestRecord base,
               std::vector<uint8_t> first, uint32_t unbound_timeout_ms);

    // One control command line, answered with one JSON line.
    std::string control(const std::string &line);
    std::vector<TunnelSessionInfo> sessions() const;

    // Used by the sessions.
    bool login_known(uint32_t session_id) const { return auth_.has_user_id(session_id); }
    // A kick out ends the session's login: the client's reconnect of it is
    // then refused (closed at its first frame) as any session of no login.
    size_t end_login(uint32_t session_id) { return auth_.end_logins(session_id); }
    // A kick out ends the session whichever connection serves it now: the
    // session's login ends, and the kick out leaves on `session` when that
    // connection serves the tunnel; a connection that replaced it (the
    // client's reconnect) is handed the kick out instead. True when
    // `session` sends it. `logins_ended` counts the logins it ended.
    bool kick(const TunnelSession *session, uint32_t session_id, size_t &logins_ended);
    // True when the session id was kicked out and has not logged in again
    // since: a reconnect of it is told so with a kick out.
    bool kicked(uint32_t session_id);
    enum class Attached {
        kNew,   // the session id had no tunnel: a new one is made (a first
                // connection, or a reconnect after the tunnel was released)
        kKept,  // the tunnel goes on, on this connection now
        // Not attached: a reconnect of a login that a newer login of the
        // account has ended (see new_login).
        kLoginEnded,
    };
    // `starts_tunnel`: the connection's first frame is an access-control
    // request, with which every tunnel of a login begins; a reconnect
    // begins with anything else (the address request).
    Attached attach(const std::shared_ptr<TunnelSession> &session, uint32_t session_id,
                    bool starts_tunnel);
    void detach(const TunnelSession *session, uint32_t session_id, SessionEnd why);
    void restart_tunnel(uint32_t session_id);
    std::optional<TunnelFault> fault(TunnelEvent event, uint32_t session_id);
    // The configuration reply, or nullopt when no address is left.
    std::optional<NetCfgReply> netcfg(uint32_t session_id);
    void tunnel_up(uint32_t session_id);
    std::optional<UdpKey> new_key(uint32_t session_id, uint32_t key_word);
    uint32_t key_word() const;
    void switch_to_tls(uint32_t session_id);
    void from_client(uint32_t session_id, std::span<const uint8_t> packet);
    // After this thread wrote packets to the device: takes what the device
    // holds for the clients on to them now, unless the device's own thread
    // is reading it.
    void read_replies();
    uint32_t idle_timeout_ms() const;
    bool one_frame_per_record() const;
    void log(RequestRecord record) { log_.add(std::move(record)); }
    void log_bad(RequestRecord record);

private:
    struct Entry {
        uint32_t session_id = 0;
        uint32_t address = 0;  // 0: none left
        uint32_t xid = 0;
        bool address_given = false;  // static reply sent, or a DHCP ACK
        bool up = false;             // the up faults ran for this tunnel
        bool dhcp_bound = false;
        std::optional<UdpKey> key;
        bool udp_detected = false;
        bool tls_only = false;
        std::optional<sockaddr_in> udp_peer;
        size_t udp_socket = 0;
        bool udp_silence_logged = false;
        std::shared_ptr<TunnelSession> session;
        std::chrono::steady_clock::time_point detached_at{};
        uint64_t packets_from_client = 0;
        uint64_t packets_to_client = 0;
    };
    struct UdpSocket {
        std::string address;
        int fd = -1;
        uint16_t port = 0;
    };
    enum class Path { kAuto, kTls, kUdp };

    // A new login of the account with this UserID ended its earlier logins
    // (one login per account, as the tunnels are keyed by it): the earlier
    // login's tunnel ends with a kick out, and until the new login begins
    // its tunnel, a reconnect of the earlier one (a device that was away
    // when the kick out went) is answered with a kick out too. From then on
    // a reconnect is the new login's: the tunnel's frames carry the UserID
    // alone, nothing of the login they belong to.
    void new_login(uint32_t session_id);

    // Callers hold mu_.
    std::optional<TunnelFault> fault_locked(TunnelEvent event, uint32_t session_id);
    void mark_up(Entry &e);
    Entry *find(uint32_t session_id);
    Entry *find_by_address(uint32_t address);
    uint32_t allocate_address(uint32_t avoid = 0);
    void erase(uint32_t session_id, const char *why);
    DhcpParams dhcp_params() const;
    void handle_dhcp(Entry &e, const DhcpRequest &req);
    // Sends a packet to the client whose virtual address is its destination.
    void deliver(std::span<const uint8_t> packet, Path path = Path::kAuto);
    // Where a packet for a client leaves by UDP, copied out under mu_ so
    // that the sealing and the send run without it.
    struct UdpTarget {
        UdpKey key{};
        sockaddr_in peer{};
        size_t socket = 0;
        uint32_t session_id = 0;
    };
    void send_udp(const UdpTarget &target, std::span<const uint8_t> packet);

    void udp_loop();
    void tun_loop();
    // Reads up to `most` packets from the device and hands each to its
    // client; the caller holds tun_read_mu_.
    void drain_tun_locked(size_t most);
    void handle_datagram(size_t socket, const sockaddr_in &from, std::span<const uint8_t> bytes);
    void housekeeping();
    std::string run_control(const ControlCommand &c);

    RequestLog &log_;
    AuthService &auth_;
    mutable std::mutex mu_;  // everything below that changes
    TunnelConfig config_;
    std::vector<uint32_t> config_fault_uses_;
    std::vector<TunnelFault> runtime_faults_;
    std::vector<uint32_t> runtime_fault_uses_;
    std::map<uint32_t, Entry> entries_;
    // UserIDs whose newest login ended an earlier one and has not yet
    // begun its tunnel.
    std::set<uint32_t> awaiting_start_;
    // Session ids kicked out; forgotten once the account logs in again.
    std::set<uint32_t> kicked_;
    std::chrono::steady_clock::time_point bad_window_{};
    size_t bad_in_window_ = 0;
    size_t bad_suppressed_ = 0;

    std::vector<UdpSocket> udp_;  // fixed once started
    std::unique_ptr<TunDevice> tun_;
    std::mutex tun_read_mu_;           // one reader of the device at a time
    std::vector<uint8_t> tun_buffer_;  // under tun_read_mu_
    UdpOutbox tun_outbox_;             // under tun_read_mu_
    // The outbox this thread's UDP sends go to while it reads the device;
    // null: each datagram leaves at once.
    static inline thread_local UdpOutbox *outbox_ = nullptr;
    std::atomic<bool> tun_nonblocking_{false};
    // This thread wrote a packet to the device since its last read_replies.
    static inline thread_local bool wrote_to_tun_ = false;
    // The packets this thread took from its clients in the current pass,
    // joined where they continue one TCP stream, and the device they go to.
    struct PendingTunWrites {
        TunDevice *device = nullptr;
        net::TcpCoalescer joiner{[this](const net::TcpCoalescer::Out &out) {
            if (device != nullptr) {
                (void)device->write_packet(out.packet, out.segment_size, out.header_size);
            }
        }};
    };
    static PendingTunWrites &pending_tun_writes();
    // Writes what this thread has pending.
    static void flush_to_tun();
    ControlServer control_;
    int stop_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread udp_thread_;
    std::thread tun_thread_;
    bool started_ = false;
};

}  // namespace pelk::gw
