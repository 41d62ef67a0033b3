/*
 * Holds the state of the tunnels, one entry per session id, apart from the connections that serve
 * them, so a client can reconnect and keep its address and key. A connection attaches, asks for
 * its settings, passes packets in through from_client and detaches at its end. Packets leave
 * through deliver, which finds the tunnel by destination address and picks UDP or TLS. Entries,
 * configuration and fault counts are guarded by mu_; the helpers that find, allocate or erase
 * expect the caller to hold it. Sending and packet delivery to a session happen after it is
 * released.
 */
#include "tools/gateway/lib/tunnel_hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/rand.h>

#include "platform/bytes/byte_io.h"
#include "tools/gateway/lib/ip_packet.h"

namespace pelk::gw {
namespace {

using Clock = std::chrono::steady_clock;

// A UDP header starts with the two bytes of the source port, and the destination port follows.
constexpr size_t kUdpDportOffset = 2;

std::string text_of(uint32_t v) {
    return std::to_string(v);
}

// UDP to port 67 of the DHCP server: the client's relayed DHCP message.
bool is_dhcp_for(std::span<const uint8_t> packet, const Ipv4Header &h, uint32_t server) {
    // The header must have been parsed from this same packet, since its size places the reader.
    // Fragments are left out because a later one has no UDP header, and its payload could be
    // mistaken for a port. A packet too short for the port gives false.
    if (h.protocol != kIpProtoUdp || h.destination != server || h.is_fragment()) {
        return false;
    }
    ByteReader r(packet.subspan(h.header_size));
    uint16_t dport = 0;
    return r.skip(kUdpDportOffset) && r.read_u16be(dport) && dport == kDhcpServerPort;
}

uint32_t random_word() {
    uint32_t v = 0;
    // Supplies the DHCP transaction id, where a fixed word on failure still lets the tunnel work.
    // new_key, in contrast, returns nothing when the generator fails.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&v), sizeof v) != 1) {
        v = 0x5A5A5A5A;
    }
    return v;
}

}  // namespace

// The listener captures this, so the hub must stay alive and in place for as long as auth can
// report logins.
TunnelHub::TunnelHub(RequestLog &log, AuthService &auth) : log_(log), auth_(auth) {
    auth_.set_login_listener([this](uint32_t user_id) { new_login(user_id); });
}

void TunnelHub::serve(size_t listener, Stream &stream, int fd, RequestRecord base,
                      std::vector<uint8_t> first, uint32_t unbound_timeout_ms) {
    // A tunnel's records go out as they come: a small one (a ping's reply,
    // a stream's acknowledgements) must not wait for the client to
    // acknowledge the one before it.
    const int one = 1;
    // A failure costs only delay, so it is logged and the tunnel is served all the same.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        RequestRecord r = base;
        r.kind = "tunnel_session";
        r.reason = std::string("no TCP_NODELAY: ") + std::strerror(errno);
        log_.add(r);
    }
    // Shared ownership, because the entry and a thread inside deliver may each hold the session
    // while another connection replaces it. base is moved here, after the copy above has been
    // made.
    auto session = std::make_shared<TunnelSession>(*this, listener, stream, fd, std::move(base),
                                                   unbound_timeout_ms);
    session->run(std::move(first));
}

// The use counts restart at zero, one per configured fault, so a fault with a count of 2 can match
// twice more after a reload. Existing tunnels keep their addresses, and faults added at run time
// stay.
void TunnelHub::set_config(const TunnelConfig &config) {
    std::lock_guard lock(mu_);
    config_ = config;
    config_fault_uses_.assign(config_.faults.size(), 0);
}

// These getters lock because set_config may replace the whole configuration from another thread.
uint32_t TunnelHub::idle_timeout_ms() const {
    std::lock_guard lock(mu_);
    return config_.idle_timeout_ms;
}

bool TunnelHub::one_frame_per_record() const {
    std::lock_guard lock(mu_);
    return config_.one_frame_per_record;
}

uint32_t TunnelHub::key_word() const {
    std::lock_guard lock(mu_);
    return config_.key_word;
}

// Reads udp_ without mu_, as send_udp does, so the vector must not change while connections are
// served. 0 means there is no UDP socket for this listener.
uint16_t TunnelHub::udp_port(size_t listener) const {
    return listener < udp_.size() ? udp_[listener].port : 0;
}

// Lets kBadInputRecordsPerSecond records through per window and counts the rest. The window has no
// timer: it ends when a record arrives a second or more after its start, and that record's arrival
// also logs the number held back.
void TunnelHub::log_bad(RequestRecord record) {
    {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        if (now - bad_window_ >= std::chrono::seconds(1)) {
            if (bad_suppressed_ != 0) {
                RequestRecord note;
                note.kind = "tunnel_bad_input";
                note.outcome = std::to_string(bad_suppressed_) + " more records suppressed";
                log_.add(note);
            }
            bad_window_ = now;
            bad_in_window_ = 0;
            bad_suppressed_ = 0;
        }
        if (++bad_in_window_ > kBadInputRecordsPerSecond) {
            ++bad_suppressed_;
            return;
        }
    }
    // Logged after mu_ is released, so writing an ordinary record does not hold up the packet
    // threads.
    log_.add(std::move(record));
}

// The pointer leads into entries_, so it is good only while mu_ is held and the entry is not
// erased.
TunnelHub::Entry *TunnelHub::find(uint32_t session_id) {
    auto it = entries_.find(session_id);
    return it == entries_.end() ? nullptr : &it->second;
}

// Address 0 stands for "none left" and may be shared by several entries, so it never matches.
TunnelHub::Entry *TunnelHub::find_by_address(uint32_t address) {
    for (auto &[id, e] : entries_) {
        if (e.address == address && address != 0) {
            return &e;
        }
    }
    return nullptr;
}

uint32_t TunnelHub::allocate_address(uint32_t avoid) {
    for (uint64_t a = config_.pool_first; a <= config_.pool_last; ++a) {
        auto v = static_cast<uint32_t>(a);
        if (v == avoid || v == config_.gateway_address || v == config_.dhcp_server() ||
            v == config_.dhcp_relay() || find_by_address(v) != nullptr) {
            continue;
        }
        return v;
    }
    return 0;
}

// The record is filled before the entry goes, as the address and counters vanish with it. Pointers
// from find to this entry are invalid afterwards.
void TunnelHub::erase(uint32_t session_id, const char *why) {
    auto it = entries_.find(session_id);
    if (it == entries_.end()) {
        return;
    }
    RequestRecord r;
    r.kind = "tunnel_end";
    r.fields["session_id"] = text_of(session_id);
    r.fields["address"] = ipv4_text(it->second.address);
    r.fields["packets_from_client"] = std::to_string(it->second.packets_from_client);
    r.fields["packets_to_client"] = std::to_string(it->second.packets_to_client);
    r.outcome = std::string("released: ") + why;
    entries_.erase(it);
    log_.add(r);
}

void TunnelHub::new_login(uint32_t session_id) {
    std::lock_guard lock(mu_);
    // Marked even when no tunnel exists: until a connection starts a tunnel, attach turns away one
    // that merely wants to resume.
    awaiting_start_.insert(session_id);
    Entry *e = find(session_id);
    if (e == nullptr) {
        return;
    }
    if (e->session) {
        // Must come before the erase, which destroys the entry and its hold on the session.
        e->session->kick_out_for_new_login();
    }
    // Released now, not when the kicked connection ends: the new login's
    // tunnel starts afresh whenever it comes.
    erase(session_id, "a new login of the account");
}

// Binds a connection to the tunnel of its session id, making the entry if there is none. The
// result tells the caller whether the state is new, kept from an earlier connection, or refused
// because the login has been superseded.
TunnelHub::Attached TunnelHub::attach(const std::shared_ptr<TunnelSession> &session,
                                      uint32_t session_id, bool starts_tunnel) {
    std::lock_guard lock(mu_);
    // The mark from new_login is removed by the first connection that starts a tunnel; later
    // reconnects then pass.
    if (awaiting_start_.count(session_id) != 0) {
        if (!starts_tunnel) {
            return Attached::kLoginEnded;
        }
        awaiting_start_.erase(session_id);
    }
    Entry *e = find(session_id);
    const bool fresh_tunnel = e == nullptr;
    if (fresh_tunnel) {
        // A reconnect of a released tunnel lands here too: it gets the
        // address again when it is free, a new DHCP transaction and no UDP
        // key until the client asks for one.
        Entry fresh;
        fresh.session_id = session_id;
        // May be 0 when the pool is used up. The entry is made anyway: netcfg then gives no reply,
        // and restart_tunnel tries again for an address.
        fresh.address = allocate_address();
        fresh.xid = config_.dhcp.xid.value_or(random_word());
        e = &entries_.emplace(session_id, std::move(fresh)).first->second;
    }
    // The replaced connection will still call detach, but by then the entry holds the new session
    // and the call changes nothing. Attaching the same session twice does not end it.
    if (e->session && e->session != session) {
        e->session->end(SessionEnd::kReplaced);
    }
    e->session = session;
    return fresh_tunnel ? Attached::kNew : Attached::kKept;
}

void TunnelHub::detach(const TunnelSession *session, uint32_t session_id, SessionEnd why) {
    // Asked before mu_ is taken, so the login service is not called under the lock here.
    bool logged_in = auth_.has_user_id(session_id);
    std::lock_guard lock(mu_);
    Entry *e = find(session_id);
    if (e == nullptr || e->session.get() != session) {
        return;  // a newer connection serves the tunnel now
    }
    e->session.reset();
    e->detached_at = Clock::now();
    // A quit or a kick ends the tunnel even if the login is still good. Other ends, such as a lost
    // link, release it only when the login is gone.
    if (why == SessionEnd::kQuit || why == SessionEnd::kKicked) {
        erase(session_id, session_end_name(why));
    } else if (!logged_in) {
        erase(session_id, "the login ended");
    }
    // Otherwise the tunnel waits for the client's reconnect, which keeps
    // the key, the port and the address.
}

// Takes a tunnel back to its state before configuration. The address, the DHCP transaction id and
// the packet counters are kept, and clearing up lets an "up" fault match again.
void TunnelHub::restart_tunnel(uint32_t session_id) {
    std::lock_guard lock(mu_);
    Entry *e = find(session_id);
    if (e == nullptr) {
        return;
    }
    e->address_given = false;
    e->up = false;
    e->dhcp_bound = false;
    e->key.reset();
    e->udp_detected = false;
    e->tls_only = false;
    e->udp_peer.reset();
    e->udp_silence_logged = false;
    if (e->address == 0) {
        e->address = allocate_address();
    }
}

// For callers that do not hold mu_; code already under the lock calls fault_locked directly.
std::optional<TunnelFault> TunnelHub::fault(TunnelEvent event, uint32_t session_id) {
    std::lock_guard lock(mu_);
    return fault_locked(event, session_id);
}

// The first match wins, and faults added at run time come before the configured ones, so they can
// override them. Only the fault returned has its use counted.
std::optional<TunnelFault> TunnelHub::fault_locked(TunnelEvent event, uint32_t session_id) {
    auto pick = [&](const std::vector<TunnelFault> &faults,
                    std::vector<uint32_t> &uses) -> std::optional<TunnelFault> {
        for (size_t i = 0; i < faults.size(); ++i) {
            const TunnelFault &f = faults[i];
            // With a count of 2 the fault matches at 0 and 1 uses and is passed over at 2, so a
            // later fault in the list can take its place.
            if (f.on != event || (f.session && *f.session != session_id) ||
                (f.count != 0 && uses[i] >= f.count)) {
                continue;
            }
            ++uses[i];
            // Copied into the result, so the caller can keep it after the lock is released and the
            // list has changed.
            return f;
        }
        return std::nullopt;
    };
    if (auto f = pick(runtime_faults_, runtime_fault_uses_)) {
        return f;
    }
    return pick(config_.faults, config_fault_uses_);
}

// Builds the configuration reply from the shared settings and the tunnel's own address. Nothing is
// returned for an unknown tunnel or one without an address.
std::optional<NetCfgReply> TunnelHub::netcfg(uint32_t session_id) {
    std::lock_guard lock(mu_);
    Entry *e = find(session_id);
    if (e == nullptr || e->address == 0) {
        return std::nullopt;
    }
    NetCfgReply r;
    r.mask = config_.mask;
    r.route_type = config_.route_type();
    for (size_t i = 0; i < config_.dns.size() && i < r.dns.size(); ++i) {
        r.dns[i] = config_.dns[i];
    }
    r.routes = config_.routes;
    if (config_.address_mode == AddressMode::kDhcp) {
        // In DHCP mode the reply names the server, and the client learns its own address through
        // handle_dhcp. The transaction id and relay given here are the ones handle_dhcp later
        // insists on.
        r.address = config_.dhcp_server();
        r.dhcp_flag = kDhcpFlagDhcp;
        r.xid = e->xid;
        r.relay = config_.dhcp_relay();
    } else {
        r.address = e->address;
        r.dhcp_flag = kDhcpFlagStatic;
        // In static mode this reply is what gives the address, so from here on from_client accepts
        // it as a source.
        e->address_given = true;
    }
    return r;
}

void TunnelHub::tunnel_up(uint32_t session_id) {
    std::lock_guard lock(mu_);
    if (Entry *e = find(session_id)) {
        mark_up(*e);
    }
}

// Acts once per start of the tunnel: an ACK for a renewal finds up already set and triggers no
// fault. The caller holds mu_. A matching fault counts as used even if no connection is there to
// carry it out.
void TunnelHub::mark_up(Entry &e) {
    if (e.up) {
        return;
    }
    e.up = true;
    std::optional<TunnelFault> f = fault_locked(TunnelEvent::kUp, e.session_id);
    if (f && e.session) {
        e.session->schedule(f->action, f->delay_ms);
    }
}

std::optional<UdpKey> TunnelHub::new_key(uint32_t session_id, uint32_t key_word) {
    UdpKey key{};
    // Drawn before the lock is taken, and a failure leaves the tunnel's present key untouched.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        return std::nullopt;
    }
    std::lock_guard lock(mu_);
    Entry *e = find(session_id);
    if (e == nullptr) {
        return std::nullopt;
    }
    // A client told another transfer mode than 3 gives the UDP tunnel up.
    if (key_word == kTransModeUdp) {
        e->key = key;
    } else {
        e->key.reset();
    }
    // The path must be detected again with the new key; until then deliver uses TLS. The key is
    // returned even when it was not stored.
    e->udp_detected = false;
    return key;
}

// Lasts until restart_tunnel clears it. The key stays, and a packet forced onto the UDP path
// ignores the flag.
void TunnelHub::switch_to_tls(uint32_t session_id) {
    std::lock_guard lock(mu_);
    if (Entry *e = find(session_id)) {
        e->tls_only = true;
    }
}

// Reads config_ without locking, so the caller must hold mu_, as handle_dhcp does. Unset t1_s and
// t2_s are passed on as unset.
DhcpParams TunnelHub::dhcp_params() const {
    DhcpParams p;
    p.server = config_.dhcp_server();
    p.mask = config_.mask;
    p.router = config_.gateway_address;
    p.dns = config_.dns;
    p.lease_s = config_.dhcp.lease_s;
    p.t1_s = config_.dhcp.t1_s;
    p.t2_s = config_.dhcp.t2_s;
    p.siaddr = config_.dhcp.siaddr;
    return p;
}

// Takes one IP packet from a client and sorts it: DHCP is answered here, other traffic goes to the
// TUN device if there is one, or else to another client or the echo answerer. mu_ is held for the
// lookups and for DHCP, not for passing the packet on.
void TunnelHub::from_client(uint32_t session_id, std::span<const uint8_t> packet) {
    // The record of a refused packet is made only for one: a packet that
    // passes costs no strings.
    const char *bad_kind = "tunnel_data";
    std::string error;
    auto h = parse_ipv4(packet, error);
    std::optional<DhcpRequest> dhcp;
    {
        std::lock_guard lock(mu_);
        Entry *e = find(session_id);
        if (e == nullptr) {
            return;
        }
        // Counts each packet of a known tunnel, refused ones included.
        ++e->packets_from_client;
        // Tested before the source address, because a client asking for a lease has no address yet
        // and its relayed message comes from the relay address.
        if (h && is_dhcp_for(packet, *h, config_.dhcp_server())) {
            dhcp = parse_dhcp_request(packet, error);
            if (dhcp && config_.address_mode != AddressMode::kDhcp) {
                error = "DHCP message while addresses are static";
                dhcp.reset();
            }
            if (dhcp) {
                handle_dhcp(*e, *dhcp);
                return;
            }
            bad_kind = "tunnel_dhcp";
        } else if (h && (!e->address_given || h->source != e->address)) {
            // Only the client's own address may enter the network behind.
            error = "source " + ipv4_text(h->source) + " is not the session's address " +
                    (e->address_given ? ipv4_text(e->address) : std::string("(none yet)"));
            // Clearing the header leads to the refusal below, which runs outside this block
            // because log_bad takes mu_ itself.
            h.reset();
        }
    }
    if (!h) {
        RequestRecord bad;
        bad.kind = bad_kind;
        bad.fields["session_id"] = text_of(session_id);
        bad.outcome = "dropped";
        bad.reason = error;
        log_bad(bad);
        return;
    }
    if (tun_) {
        // Joined with the segments of the same stream that follow in this
        // pass; read_replies, at the end of the pass, writes what is left.
        PendingTunWrites &w = pending_tun_writes();
        // The joiner belongs to the thread, not to the device, so segments held for a different
        // device are written out before the switch.
        if (w.device != tun_.get()) {
            w.joiner.flush();
            w.device = tun_.get();
        }
        w.joiner.add(packet);
        wrote_to_tun_ = true;
        return;
    }
    // Without a kernel behind it the gateway carries packets between its
    // clients and answers pings itself.
    bool to_client;
    {
        // Locked only for the lookup, since deliver takes mu_ again.
        std::lock_guard lock(mu_);
        to_client = find_by_address(h->destination) != nullptr;
    }
    if (to_client) {
        deliver(packet);
    } else if (auto echo = icmp_echo_reply(packet)) {
        deliver(*echo);
    }
}

// One per thread, so joining needs no lock. The thread that added packets must also be the one
// that calls flush_to_tun.
TunnelHub::PendingTunWrites &TunnelHub::pending_tun_writes() {
    thread_local PendingTunWrites w;
    return w;
}

void TunnelHub::flush_to_tun() {
    PendingTunWrites &w = pending_tun_writes();
    w.joiner.flush();
    // Forgetting the device makes the next packet of this thread bind to the current one.
    w.device = nullptr;
}

// Answers one DHCP message for a tunnel; the caller holds mu_. Each way out writes one record. The
// checks run from the general to the particular, and faults are consulted only for a DISCOVER or
// REQUEST that would get an answer, so ignored messages use up no fault.
void TunnelHub::handle_dhcp(Entry &e, const DhcpRequest &req) {
    RequestRecord r;
    r.kind = "tunnel_dhcp";
    r.fields["session_id"] = text_of(e.session_id);
    r.fields["type"] = dhcp_type_name(req.message_type);
    r.fields["host_name"] = req.host_name;
    if (req.xid != e.xid || req.giaddr != config_.dhcp_relay() ||
        req.source != config_.dhcp_relay()) {
        r.reason = "xid " + text_of(req.xid) + ", relay " + ipv4_text(req.giaddr) + " from " +
                   ipv4_text(req.source) + " != xid " + text_of(e.xid) + ", relay " +
                   ipv4_text(config_.dhcp_relay());
        r.outcome = "dropped";
        log_.add(r);
        return;
    }
    if (req.message_type == kDhcpRelease) {
        // Only the lease is given up. The entry keeps its address, so a later DISCOVER is offered
        // the same one.
        e.dhcp_bound = false;
        e.address_given = false;
        r.outcome = "released";
        log_.add(r);
        return;
    }
    if (req.message_type != kDhcpDiscover && req.message_type != kDhcpRequest) {
        r.outcome = "ignored";
        log_.add(r);
        return;
    }
    if (e.address == 0) {
        r.outcome = "no address left";
        log_.add(r);
        return;
    }
    // A message that names no server passes, as a renewing client leaves that option out.
    if (req.server_id && *req.server_id != config_.dhcp_server()) {
        r.outcome = "ignored: meant for server " + ipv4_text(*req.server_id);
        log_.add(r);
        return;
    }
    // The first REQUEST after an OFFER is not a renewal, because dhcp_bound is set only by an ACK.
    bool renewal =
        req.message_type == kDhcpRequest && e.dhcp_bound && req.requested_address == e.address;
    std::optional<TunnelFault> f = fault_locked(TunnelEvent::kDhcp, e.session_id);
    // A dhcp fault that stays silent or refuses takes precedence, and the renewal fault's count is
    // then untouched. A dhcp fault that merely shapes the reply is replaced, though its own use
    // has been counted.
    if (renewal && (!f || f->action == TunnelAction::kReply)) {
        if (auto rf = fault_locked(TunnelEvent::kRenewal, e.session_id)) {
            f = rf;
        }
    }
    if (renewal) {
        r.fields["renewal"] = "yes";
    }
    uint8_t type = kDhcpOffer;
    if (req.message_type == kDhcpRequest) {
        bool refused = f && f->action == TunnelAction::kRefuse;
        type = !refused && req.requested_address == e.address ? kDhcpAck : kDhcpNak;
    }
    // Returns before the lease state changes, so a client that held a lease still counts as bound.
    if (f && f->action == TunnelAction::kSilent) {
        r.outcome = std::string("silent (fault), no ") + dhcp_type_name(type);
        log_.add(r);
        return;
    }
    if (type == kDhcpNak) {
        e.dhcp_bound = false;
        e.address_given = false;
    }
    if (type == kDhcpAck) {
        e.dhcp_bound = true;
        e.address_given = true;
    }
    r.fields["address"] = ipv4_text(e.address);
    r.outcome = std::string("reply ") + dhcp_type_name(type);
    std::vector<uint8_t> bootp = encode_dhcp_reply(req, type, e.address, dhcp_params());
    Outgoing out{encode_frame(e.session_id, kCmdDhcp, bootp), {}, {}, "dhcp"};
    // Split and delay apply to a reply fault; the NAK of a refuse fault goes out at once and
    // whole.
    if (f && f->action == TunnelAction::kReply) {
        out.split = f->split;
        if (f->delay_ms != 0) {
            out.not_before = Clock::now() + std::chrono::milliseconds(f->delay_ms);
        }
    }
    log_.add(r);
    if (e.session) {
        e.session->post(std::move(out));
    }
    // Follows the post, so an "up" fault is scheduled after the ACK has been queued.
    if (type == kDhcpAck) {
        mark_up(e);
    }
}

// Sends an IP packet to the client that owns its destination address. The tunnel is looked up
// under mu_ and what the send needs is copied out. A packet that does not parse, is too large for
// a frame or matches no tunnel is dropped silently.
void TunnelHub::deliver(std::span<const uint8_t> packet, Path path) {
    std::string error;
    auto h = parse_ipv4(packet, error);
    if (!h || packet.size() > kMaxFramePayload) {
        return;
    }
    std::shared_ptr<TunnelSession> session;
    uint32_t session_id = 0;
    std::optional<UdpTarget> udp_target;
    {
        std::lock_guard lock(mu_);
        Entry *e = find_by_address(h->destination);
        // Before the client has been given its address, only the forced TLS path may reach it.
        if (e == nullptr || (path != Path::kTls && !e->address_given)) {
            return;
        }
        // UDP needs a key, a detected path and a known peer, and the packet must fit the size
        // limits. If one of these fails, the automatic choice falls back to TLS.
        bool udp = e->key && e->udp_detected && !e->tls_only && e->udp_peer &&
                   packet.size() > kClearHeaderSize && packet.size() <= kMaxUdpPacket;
        // The forced UDP path skips detection, tls_only and the size test, but still needs a key
        // and a peer to send to.
        if (path == Path::kUdp || (path == Path::kAuto && udp)) {
            ++e->packets_to_client;
            if (!e->key || !e->udp_peer) {
                return;
            }
            udp_target = UdpTarget{*e->key, *e->udp_peer, e->udp_socket, e->session_id};
        } else {
            // The copied pointer keeps the session alive after the lock is released, even if the
            // connection detaches meanwhile. It is empty while the client is between connections,
            // and the packet is then counted but not sent.
            session = e->session;
            session_id = e->session_id;
            ++e->packets_to_client;
        }
    }
    if (udp_target) {
        // Sealed and sent without mu_: the send carries the datagram
        // through the kernel to the client's socket, which the threads
        // that need mu_ for the other direction must not wait for.
        send_udp(*udp_target, packet);
        return;
    }
    if (session) {
        session->post(Outgoing{encode_frame(session_id, kCmdData, packet), {}, {}, "data"});
    }
}

void TunnelHub::send_udp(const UdpTarget &target, std::span<const uint8_t> packet) {
    if (target.socket >= udp_.size()) {
        return;
    }
    const int fd = udp_[target.socket].fd;
    // Each datagram gets its own IV, whichever way it leaves.
    const ChivIv iv = fresh_iv(target.session_id);
    if (outbox_ != nullptr) {
        // Reading the device: the datagram leaves with the others of this
        // read when it ends.
        if (seal_datagram_into(packet, target.key, iv, outbox_->next())) {
            outbox_->commit(fd, target.peer);
        }
        return;
    }
    // Kept per thread so its memory is reused from one packet to the next. The send does not wait:
    // if the socket buffer is full the datagram is lost, as UDP allows.
    thread_local std::vector<uint8_t> datagram;
    if (!seal_datagram_into(packet, target.key, iv, datagram)) {
        return;
    }
    ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr *>(&target.peer), sizeof target.peer);
}

// Copies everything under the lock, so the caller can use the list freely afterwards.
std::vector<TunnelSessionInfo> TunnelHub::sessions() const {
    std::lock_guard lock(mu_);
    std::vector<TunnelSessionInfo> out;
    for (const auto &[id, e] : entries_) {
        TunnelSessionInfo i;
        i.session_id = id;
        i.address = e.address;
        i.connected = e.session != nullptr;
        i.udp = e.udp_detected;
        i.tls_only = e.tls_only;
        i.packets_from_client = e.packets_from_client;
        i.packets_to_client = e.packets_to_client;
        if (e.session) {
            // These three belong to the connection rather than the tunnel, so they keep their
            // defaults while none is attached, whereas the packet counts above last across
            // reconnects.
            i.peer = e.session->peer();
            i.records_from_client = e.session->records();
            i.bad_records = e.session->bad_records();
        }
        out.push_back(i);
    }
    return out;
}

}  // namespace pelk::gw
