#include "tools/gateway/lib/tunnel_session.h"

#include <cstring>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tools/gateway/lib/tunnel_hub.h"

namespace pelk::gw {
namespace {

using Clock = std::chrono::steady_clock;

// One read takes at most a whole frame; a TLS record holds no more.
constexpr size_t kReadChunk = kMaxFrameSize;

}  // namespace

const char *session_end_name(SessionEnd why) {
    switch (why) {
        case SessionEnd::kNone:
            return "none";
        case SessionEnd::kClosed:
            return "closed by the client";
        case SessionEnd::kQuit:
            return "quit";
        case SessionEnd::kKicked:
            return "kicked out";
        case SessionEnd::kDropped:
            return "link dropped";
        case SessionEnd::kIdle:
            return "idle time-out";
        case SessionEnd::kReplaced:
            return "replaced by a newer connection";
        case SessionEnd::kUnbound:
            return "no frame with a known session id";
        case SessionEnd::kStopping:
            return "gateway stopping";
    }
    return "?";
}

TunnelSession::TunnelSession(TunnelHub &hub, size_t listener, Stream &stream, int fd,
                             RequestRecord base, uint32_t unbound_timeout_ms)
    : hub_(hub),
      listener_(listener),
      stream_(stream),
      fd_(fd),
      base_(std::move(base)),
      unbound_timeout_ms_(unbound_timeout_ms),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    base_.fields.clear();
    base_.reason.clear();
    base_.outcome.clear();
}

TunnelSession::~TunnelSession() {
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

int64_t TunnelSession::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

RequestRecord TunnelSession::record(const char *kind) const {
    RequestRecord r = base_;
    r.kind = std::string("tunnel_") + kind;
    if (bound_) {
        r.fields["session_id"] = std::to_string(session_id_);
    }
    return r;
}

void TunnelSession::wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool TunnelSession::post(Outgoing item) {
    {
        std::lock_guard lock(mu_);
        // Packets give way first: a client that sends faster than it reads
        // loses echo replies, never the answers and commands (keepalive,
        // kick out) that its session depends on; those have a bound of
        // their own against a client flooding requests.
        const bool data = std::strcmp(item.kind, "data") == 0;
        if (queue_.size() >= (data ? kMaxQueuedWrites : kMaxQueuedControlWrites)) {
            ++dropped_writes_;
            return false;
        }
        queue_.push_back(std::move(item));
        // The session's thread empties the whole queue once woken: only the
        // item that finds it empty needs to wake it, the ones behind it go
        // out in the same pass.
        if (queue_.size() > 1) {
            return true;
        }
    }
    wake();
    return true;
}

void TunnelSession::end(SessionEnd why) {
    int none = static_cast<int>(SessionEnd::kNone);
    end_request_.compare_exchange_strong(none, static_cast<int>(why));
    wake();
}

void TunnelSession::schedule(TunnelAction action, uint32_t delay_ms) {
    {
        std::lock_guard lock(mu_);
        scheduled_.push_back({Clock::now() + std::chrono::milliseconds(delay_ms), action});
    }
    wake();
}

void TunnelSession::kick_out_for_new_login() {
    login_replaced_ = true;
    schedule(TunnelAction::kKick, 0);
}

void TunnelSession::touch() {
    last_inbound_ms_ = now_ms();
}

void TunnelSession::run(std::vector<uint8_t> first) {
    if (wake_fd_ < 0) {
        RequestRecord r = record("session");
        r.outcome = "rejected";
        r.reason = "no eventfd";
        hub_.log(r);
        return;
    }
    auto started = Clock::now();
    one_frame_per_record_ = hub_.one_frame_per_record();
    if (one_frame_per_record_ && first.size() >= kNemHeadSize) {
        // The server read the first record's header to see what the
        // connection is; the rest of that record, its frame's payload, comes
        // next.
        records_ = 1;
        first_record_rest_ = (size_t{first[14]} << 8 | first[15]) + kNemHeadSize - first.size();
    }
    assembler_.feed(first);
    // The header was read out of a record whose rest the TLS session may
    // hold already: the socket will not wake the loop for it.
    read_available();
    while (true) {
        Frame frame;
        std::string error;
        FrameAssembler::Next next;
        while (end_request_ == static_cast<int>(SessionEnd::kNone) &&
               (next = assembler_.next(frame, error)) != FrameAssembler::Next::kNeedMore) {
            if (next == FrameAssembler::Next::kBad) {
                RequestRecord r = record("frame");
                r.reason = error;
                r.outcome = "dropped";
                hub_.log_bad(r);
                continue;
            }
            handle(frame);
        }
        // What the network answered to the packets just written leaves in
        // this pass, without a hand-off.
        hub_.read_replies();
        // Replies already queued leave before what a fault schedules.
        flush();
        run_scheduled();
        flush();
        if (hub_.stopping()) {
            end(SessionEnd::kStopping);
        }
        if (!bound_ && Clock::now() - started > std::chrono::milliseconds(unbound_timeout_ms_)) {
            RequestRecord r = record("session");
            r.outcome = "rejected";
            r.reason = "no whole frame within " + std::to_string(unbound_timeout_ms_) + " ms";
            hub_.log(r);
            end(SessionEnd::kUnbound);
        }
        if (bound_ && now_ms() - last_inbound_ms_ > hub_.idle_timeout_ms()) {
            end(SessionEnd::kIdle);
        }
        if (end_request_ != static_cast<int>(SessionEnd::kNone)) {
            break;
        }
        // Output the socket did not take yet: wait for room too.
        const short events =
            stream_.pending_output() != 0 ? static_cast<short>(POLLIN | POLLOUT) : POLLIN;
        pollfd p[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(p, 2, kSessionPollMs) < 0 && errno != EINTR) {
            end(SessionEnd::kClosed);
            continue;
        }
        if (p[1].revents != 0) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
        }
        if ((p[0].revents & ~POLLOUT) != 0) {
            read_available();
        }
    }
    auto why = static_cast<SessionEnd>(end_request_.load());
    finish_writes(why);
    if (why == SessionEnd::kDropped) {
        // No close_notify, no FIN first: the link is simply gone.
        ::shutdown(fd_, SHUT_RDWR);
    }
    if (!bound_) {
        if (why != SessionEnd::kUnbound) {
            RequestRecord r = record("session");
            r.outcome = std::string("ended: ") + session_end_name(why);
            hub_.log(r);
        }
        return;
    }
    hub_.detach(this, session_id_, why);
    RequestRecord r = record("session");
    r.outcome = std::string("ended: ") + session_end_name(why);
    {
        std::lock_guard lock(mu_);
        if (dropped_writes_ != 0) {
            r.fields["dropped_writes"] = std::to_string(dropped_writes_);
        }
    }
    hub_.log(r);
    // The tunnel is released already; only the connection waits.
    if (why == SessionEnd::kKicked) {
        linger_after_kick();
    }
}

void TunnelSession::read_available() {
    // Kept from call to call: a wake-up with one record to read must not
    // allocate and clear a whole frame's worth of buffer.
    std::vector<uint8_t> &chunk = read_buffer_;
    if (chunk.size() != kReadChunk) {
        chunk.resize(kReadChunk);
    }
    while (true) {
        size_t got = 0;
        ReadStatus st = stream_.read_some(chunk, got, 0);
        if (st == ReadStatus::kClosed || st == ReadStatus::kError) {
            end(SessionEnd::kClosed);
            return;
        }
        if (st == ReadStatus::kTimeout || got == 0) {
            return;
        }
        if (one_frame_per_record_) {
            take_record(std::span<const uint8_t>(chunk).first(got));
        } else {
            assembler_.feed(std::span<const uint8_t>(chunk).first(got));
        }
    }
}

void TunnelSession::take_record(std::span<const uint8_t> bytes) {
    std::string error;
    if (first_record_rest_ > 0) {
        const size_t rest = first_record_rest_;
        first_record_rest_ = 0;
        if (bytes.size() == rest) {
            assembler_.feed(bytes);
            return;
        }
        error = "the first record holds " + std::to_string(bytes.size()) +
                " bytes after its header, its frame " + std::to_string(rest);
    } else {
        ++records_;
        if (parse_frame(bytes, error)) {
            assembler_.feed(bytes);
            return;
        }
    }
    ++bad_records_;
    RequestRecord r = record("record");
    r.fields["bytes"] = std::to_string(bytes.size());
    r.reason = "not one frame: " + error;
    r.outcome = "refused";
    hub_.log_bad(r);
}

void TunnelSession::kick_reconnect(uint32_t session_id) {
    bound_ = true;
    session_id_ = session_id;
    RequestRecord r = record("kick_out");
    r.outcome = "sent kick out to a reconnect of a kicked out session";
    hub_.log(r);
    post(Outgoing{encode_frame(session_id_, kCmdKickOut), {}, {}, command_name(kCmdKickOut)});
    flush();
    end(SessionEnd::kKicked);
}

bool TunnelSession::bind(const Frame &f) {
    if (hub_.kicked(f.session_id)) {
        kick_reconnect(f.session_id);
        return false;
    }
    if (!hub_.login_known(f.session_id)) {
        RequestRecord r = record("frame");
        r.fields["frame_session_id"] = std::to_string(f.session_id);
        r.fields["command"] = command_name(f.cmd_type);
        r.reason = "session id " + std::to_string(f.session_id) + " belongs to no login";
        // Nothing of a tunnel is on this connection yet: it is closed.
        r.outcome = "rejected";
        hub_.log_bad(r);
        end(SessionEnd::kUnbound);
        return false;
    }
    bound_ = true;
    session_id_ = f.session_id;
    touch();
    const TunnelHub::Attached attached =
        hub_.attach(shared_from_this(), session_id_, f.cmd_type == kCmdAcl);
    if (attached == TunnelHub::Attached::kLoginEnded) {
        refuse_ended_login(f);
        return false;
    }
    // Kicked out while this connection was being made.
    if (hub_.kicked(session_id_)) {
        kick_reconnect(session_id_);
        return false;
    }
    RequestRecord r = record("session");
    r.fields["tunnel"] = attached == TunnelHub::Attached::kNew ? "new" : "kept";
    r.outcome = "started";
    hub_.log(r);
    return true;
}

void TunnelSession::refuse_ended_login(const Frame &f) {
    RequestRecord r = record("kick_out");
    r.fields["command"] = command_name(f.cmd_type);
    r.reason = "a reconnect of a login that a new login of the account ended";
    r.outcome = std::string("sent ") + command_name(kCmdKickOut);
    hub_.log(r);
    // Bound to no tunnel: the connection ends as a kicked one does, its
    // kick out read before it closes.
    login_replaced_ = true;
    post(Outgoing{encode_frame(session_id_, kCmdKickOut), {}, {}, command_name(kCmdKickOut)});
    end(SessionEnd::kKicked);
}

void TunnelSession::handle(const Frame &f) {
    if (!bound_ && !bind(f)) {
        return;
    }
    if (login_replaced_) {
        return;  // the tunnel is another login's now
    }
    if (f.session_id != session_id_) {
        RequestRecord r = record("frame");
        r.fields["frame_session_id"] = std::to_string(f.session_id);
        r.fields["command"] = command_name(f.cmd_type);
        r.reason = "session id " + std::to_string(f.session_id) + " on the connection of " +
                   std::to_string(session_id_);
        r.outcome = "dropped";
        hub_.log_bad(r);
        return;
    }
    touch();
    std::string error;
    auto req = classify_request(f, error);
    if (!req) {
        RequestRecord r = record("frame");
        r.fields["command"] = std::to_string(f.cmd_type);
        r.fields["length"] = std::to_string(f.payload.size());
        r.reason = error;
        r.outcome = "dropped";
        hub_.log_bad(r);
        return;
    }
    handle_request(*req, f);
}

void TunnelSession::handle_request(ClientRequest req, const Frame &f) {
    switch (req) {
        case ClientRequest::kData:
            hub_.from_client(session_id_, f.payload);
            return;
        case ClientRequest::kAcl: {
            // An access-control request opens a new tunnel: the earlier
            // one's key, UDP state and lease are forgotten.
            hub_.restart_tunnel(session_id_);
            RequestRecord r = record("acl");
            reply(encode_acl_reply(session_id_), hub_.fault(TunnelEvent::kAcl, session_id_), "acl",
                  r);
            return;
        }
        case ClientRequest::kNetCfg: {
            RequestRecord r = record("vip");
            auto fault = hub_.fault(TunnelEvent::kVip, session_id_);
            auto cfg = fault && fault->action == TunnelAction::kRefuse ? std::nullopt
                                                                       : hub_.netcfg(session_id_);
            if (!cfg) {
                r.fields["refused"] = fault ? "fault" : "no address left";
                reply(encode_frame(session_id_, kCmdIpUnavailable), fault, "ip_unavailable", r);
                return;
            }
            r.fields["address"] = ipv4_text(cfg->address);
            r.fields["dhcp_flag"] = std::to_string(cfg->dhcp_flag);
            r.fields["routes"] = std::to_string(cfg->routes.size());
            reply(encode_netcfg_reply(session_id_, *cfg), fault, "vip", r);
            if (cfg->dhcp_flag == kDhcpFlagStatic &&
                !(fault && (fault->action == TunnelAction::kSilent ||
                            fault->action == TunnelAction::kClose))) {
                hub_.tunnel_up(session_id_);
            }
            return;
        }
        case ClientRequest::kKeepalive: {
            RequestRecord r = record("keepalive");
            reply(encode_frame(session_id_, kCmdKeepalive),
                  hub_.fault(TunnelEvent::kKeepalive, session_id_), "keepalive", r);
            return;
        }
        case ClientRequest::kUdpKey: {
            RequestRecord r = record("udp_key");
            auto fault = hub_.fault(TunnelEvent::kKey, session_id_);
            uint32_t word = fault && fault->action == TunnelAction::kRefuse ? 0 : hub_.key_word();
            auto key = hub_.new_key(session_id_, word);
            if (!key) {
                r.reason = "no random key";
                r.outcome = "dropped";
                hub_.log(r);
                return;
            }
            // The key itself never reaches the log.
            r.fields["key_word"] = std::to_string(word);
            reply(encode_udp_key_reply(session_id_, word, *key), fault, "udp_key", r);
            return;
        }
        case ClientRequest::kUdpPort: {
            RequestRecord r = record("udp_port");
            uint16_t port = hub_.udp_port(listener_);
            r.fields["port"] = std::to_string(port);
            reply(encode_udp_port_reply(session_id_, port),
                  hub_.fault(TunnelEvent::kPort, session_id_), "udp_port", r);
            return;
        }
        case ClientRequest::kSwitchToTls: {
            hub_.switch_to_tls(session_id_);
            RequestRecord r = record("switch_to_tls");
            r.outcome = "data over TLS from now on";
            hub_.log(r);
            return;
        }
        case ClientRequest::kQuit: {
            RequestRecord r = record("quit");
            r.outcome = "session ends";
            hub_.log(r);
            end(SessionEnd::kQuit);
            return;
        }
    }
}

void TunnelSession::reply(std::vector<uint8_t> frame, const std::optional<TunnelFault> &fault,
                          const char *kind, RequestRecord &r) {
    if (fault && fault->action == TunnelAction::kSilent) {
        r.outcome = "silent (fault)";
        hub_.log(r);
        return;
    }
    if (fault && fault->action == TunnelAction::kClose) {
        r.outcome = "link dropped (fault)";
        hub_.log(r);
        end(SessionEnd::kDropped);
        return;
    }
    Outgoing out;
    out.kind = kind;
    out.bytes = std::move(frame);
    r.outcome = std::string("reply ") + kind + " " + std::to_string(out.bytes.size());
    if (fault) {
        if (fault->coalesce) {
            std::vector<uint8_t> extra = encode_frame(session_id_, kCmdKeepalive);
            out.bytes.insert(out.bytes.end(), extra.begin(), extra.end());
            r.outcome += " + keepalive in one record";
        }
        if (!fault->split.empty()) {
            out.split = fault->split;
            r.outcome += " split";
        }
        if (fault->delay_ms != 0) {
            out.not_before = Clock::now() + std::chrono::milliseconds(fault->delay_ms);
            r.outcome += " after " + std::to_string(fault->delay_ms) + " ms";
        }
    }
    // Logged before the reply leaves, so a test that has the reply finds it.
    hub_.log(r);
    post(std::move(out));
}

void TunnelSession::run_scheduled() {
    std::vector<TunnelAction> due;
    {
        std::lock_guard lock(mu_);
        auto now = Clock::now();
        for (auto it = scheduled_.begin(); it != scheduled_.end();) {
            if (it->due <= now) {
                due.push_back(it->action);
                it = scheduled_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TunnelAction a : due) {
        RequestRecord r = record(a == TunnelAction::kKick            ? "kick_out"
                                 : a == TunnelAction::kIpUnavailable ? "ip_unavailable"
                                                                     : "drop_link");
        // A kick out goes once, whoever asked for it.
        if (!bound_ ||
            (a == TunnelAction::kKick && end_request_ == static_cast<int>(SessionEnd::kKicked))) {
            continue;
        }
        if (a == TunnelAction::kClose) {
            r.outcome = "link dropped";
            hub_.log(r);
            end(SessionEnd::kDropped);
            continue;
        }
        uint16_t cmd = a == TunnelAction::kKick ? kCmdKickOut : kCmdIpUnavailable;
        r.outcome = std::string("sent ") + command_name(cmd);
        if (a == TunnelAction::kKick && login_replaced_) {
            r.reason = "a new login of the account";
        } else if (a == TunnelAction::kKick) {
            // The session ends with its login, before the kick out leaves: a
            // client that reconnects instead of reading it (its send failed
            // as the connection closed) is told it was kicked out, never
            // given the tunnel again. A connection that the client's
            // reconnect replaced is read no more: the kick out goes on the
            // new one.
            size_t ended = 0;
            const bool here = hub_.kick(this, session_id_, ended);
            r.fields["logins_ended"] = std::to_string(ended);
            if (!here) {
                r.outcome = "handed to the connection that replaced this one";
                hub_.log(r);
                continue;
            }
        }
        hub_.log(r);
        if (a == TunnelAction::kKick) {
            // The session ends: what it still had queued is dropped, so that
            // the kick out leaves at once even behind a flood of packets.
            std::lock_guard lock(mu_);
            dropped_writes_ += queue_.size();
            queue_.clear();
        }
        post(Outgoing{encode_frame(session_id_, cmd), {}, {}, command_name(cmd)});
        if (a == TunnelAction::kKick) {
            flush();
            end(SessionEnd::kKicked);
        }
    }
}

void TunnelSession::linger_after_kick() {
    // Closing a socket with unread input resets the connection, and a reset
    // throws away what the socket has not yet delivered: the kick out itself
    // when the client is slow to read the packets queued before it. The
    // client would only see a broken link and reconnect. So the gateway
    // stops writing (FIN after the kick out) and reads on until the client
    // closes. It closes first only once the client has acknowledged every
    // byte up to the FIN (SIOCOUTQ is 0): the kick out then lies in the
    // client's receive queue, which a reset does not clear.
    ::shutdown(fd_, SHUT_WR);
    const auto start = Clock::now();
    const auto linger = start + std::chrono::milliseconds(kKickLingerMs);
    const auto give_up = start + std::chrono::milliseconds(kKickDeliveryMs);
    uint8_t sink[4096];
    while (!hub_.stopping()) {
        const auto now = Clock::now();
        int unacked = 0;
        const bool delivered = ::ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked == 0;
        if ((delivered && now >= linger) || now >= give_up) {
            return;
        }
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, kSessionPollMs);
        if (rc < 0 && errno != EINTR) {
            return;
        }
        if (rc <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

void TunnelSession::flush() {
    if (!send_queue()) {
        end(SessionEnd::kClosed);
    }
}

bool TunnelSession::send_queue() {
    // A kick out still leaves; nothing goes out on a link that is gone.
    while (end_request_ != static_cast<int>(SessionEnd::kDropped) &&
           end_request_ != static_cast<int>(SessionEnd::kClosed)) {
        // What an earlier batch left goes first: records keep their order.
        if (stream_.pending_output() != 0) {
            const SendStatus st = stream_.send_pending();
            if (st != SendStatus::kSent) {
                return st == SendStatus::kBlocked;
            }
        }
        batch_.clear();
        {
            std::lock_guard lock(mu_);
            const auto now = Clock::now();
            size_t bytes = 0;
            while (!queue_.empty() && queue_.front().not_before <= now &&
                   (batch_.empty() || bytes + queue_.front().bytes.size() <= kMaxBatchBytes)) {
                bytes += queue_.front().bytes.size();
                batch_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        if (batch_.empty()) {
            return true;
        }
        // Each frame is one record; a fault's split makes several of one.
        pieces_.clear();
        for (const Outgoing &item : batch_) {
            std::span<const uint8_t> rest(item.bytes);
            for (size_t piece : item.split) {
                const size_t n = std::min(piece, rest.size());
                if (n == 0) {
                    break;
                }
                pieces_.push_back(rest.first(n));
                rest = rest.subspan(n);
            }
            if (!rest.empty()) {
                pieces_.push_back(rest);
            }
        }
        const SendStatus st = stream_.write_records(pieces_);
        // Sealed by now, sent or not: the frames' own buffers may go.
        batch_.clear();
        if (st != SendStatus::kSent) {
            return st == SendStatus::kBlocked;
        }
    }
    return true;
}

void TunnelSession::finish_writes(SessionEnd why) {
    if (why == SessionEnd::kDropped || why == SessionEnd::kClosed) {
        return;
    }
    while (send_queue() && stream_.pending_output() != 0) {
        if (wait_until(fd_, POLLOUT, deadline_after(kSessionPollMs)) == WaitResult::kFailed) {
            return;
        }
    }
}

}  // namespace pelk::gw
