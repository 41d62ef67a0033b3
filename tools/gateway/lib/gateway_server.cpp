/*
 * Runs the gateway's sockets and threads: an accept thread for each listener, and a thread for
 * each accepted connection. A connection goes through its handshake and then dispatch, which picks
 * a protocol by the first bytes and either answers one request or hands the stream to the tunnel.
 * Faults from the configuration can bend or withhold the answer. config_mu_ guards the settings,
 * workers_mu_ the list of connections and their state; neither is held while a connection waits
 * for its peer. The stop flag and an eventfd end the waiting, and stop joins the threads in a
 * fixed order.
 */
#include "tools/gateway/lib/gateway_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "tools/gateway/lib/gm_stream.h"
#include "tools/gateway/lib/http_request.h"
#include "tools/gateway/lib/wire_format.h"

namespace pelk::gw {
namespace {

constexpr int kListenBacklog = 64;
// A shorter slice makes stop faster but wakes idle connections more often.
constexpr int kPollSliceMs = 100;  // how often a waiting connection looks at the stop flag
constexpr size_t kReadChunk = 2048;
// dispatch has to recognise the packet by its first bytes, before the rest has been read.
constexpr std::array<uint8_t, 4> kHostIdLead = {kHostIdMarks[0], kHostIdMarks[1], kHostIdMarks[2],
                                                kHostIdMarks[3]};

std::string peer_text(const sockaddr_in &sa) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// A buffer shorter than the mark counts as no match, so the comparison does not run past its end.
template <size_t N>
bool starts_with(const std::vector<uint8_t> &buf, const std::array<uint8_t, N> &lead) {
    return buf.size() >= N && std::equal(lead.begin(), lead.end(), buf.begin());
}

// HTTP requests start with an upper-case method and a blank; anything else
// is refused at once instead of waiting for a header block that never comes.
bool looks_like_http(const std::vector<uint8_t> &buf) {
    // Looks at exactly four bytes, so the caller must have read that many. "GET " and "POST" pass,
    // "get " does not; the blank is allowed for three-letter methods, but not in first place.
    return std::all_of(buf.begin(), buf.begin() + 4,
                       [](uint8_t c) { return (c >= 'A' && c <= 'Z') || c == ' '; }) &&
           buf[0] != ' ';
}

}  // namespace

// config_ takes a copy and auth_ then takes the parameter by move. Members are initialised in the
// order the class declares them, so config_ has to be declared before auth_.
Gateway::Gateway(Config config, PemBundle pem, std::optional<GmPemBundle> gm)
    : config_(config), pem_(std::move(pem)), gm_pem_(std::move(gm)), auth_(std::move(config)) {}

// Joins the threads, since destroying a std::thread that is still joinable ends the process. After
// a start that failed it releases what was opened.
Gateway::~Gateway() {
    stop();
}

// Builds everything that can fail first and starts threads last: TLS contexts, stop descriptor,
// listening sockets, tunnel, accept threads. An error on the way therefore leaves no thread to
// join.
bool Gateway::start(std::string &error) {
    if (started_) {
        error = "already started";
        return false;
    }
    if (config_.listeners.empty()) {
        error = "no listener configured";
        return false;
    }
    SslCtxPtr ctx = make_server_context(pem_, error);
    if (!ctx) {
        return false;
    }
    tls_ = std::make_unique<TlsStreamFactory>(std::move(ctx));
    // GM certificates are demanded just when a listener uses GM-TLS; a plain TLS gateway starts
    // without them.
    bool any_gm =
        std::any_of(config_.listeners.begin(), config_.listeners.end(),
                    [](const ListenerConfig &l) { return l.protocol == Protocol::kGmTls; });
    if (any_gm && !make_gm_factory(error)) {
        return false;
    }
    // The accept loops poll this descriptor but do not read it, so it stays readable after one
    // write and wakes all of them.
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        error = "eventfd: " + std::string(std::strerror(errno));
        return false;
    }
    for (const ListenerConfig &lc : config_.listeners) {
        auto l = std::make_unique<Listener>();
        l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(lc.port);
        socklen_t len = sizeof sa;
        // The tests stop at the first failure. SO_REUSEADDR lets a restarted gateway bind its port
        // while old connections linger in TIME_WAIT. getsockname comes last and overwrites sa,
        // which is how a configured port 0 becomes the port the system chose.
        if (l->fd < 0 || setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            inet_pton(AF_INET, lc.address.c_str(), &sa.sin_addr) != 1 ||
            ::bind(l->fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            ::listen(l->fd, kListenBacklog) != 0 ||
            getsockname(l->fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            error = "cannot listen on " + lc.address + ":" + std::to_string(lc.port) + ": " +
                    std::strerror(errno);
            if (l->fd >= 0) {
                ::close(l->fd);
            }
            listeners_.clear();  // no thread runs yet; the descriptors close below
            return false;
        }
        l->port = ntohs(sa.sin_port);
        // A plain pointer to a factory that the gateway owns; the factory has to outlive the
        // listener's connections, which call wrap on it.
        l->streams = lc.protocol == Protocol::kGmTls ? gmtls_.get() : tls_.get();
        listeners_.push_back(std::move(l));
    }
    // The tunnel learns the listeners' addresses and starts before the accept threads, because
    // dispatch may pass it a connection as soon as one is accepted.
    TunnelStartOptions tunnel_options{{}, config_.tunnel.tun_name, config_.tunnel.control_path};
    for (const ListenerConfig &lc : config_.listeners) {
        tunnel_options.listener_addresses.push_back(lc.address);
    }
    if (!tunnel_.start(config_.tunnel, tunnel_options, error)) {
        for (auto &l : listeners_) {
            ::close(l->fd);
        }
        listeners_.clear();
        return false;
    }
    // Tells stop which way to go: from here on there are threads to wake and join.
    started_ = true;
    for (size_t i = 0; i < listeners_.size(); ++i) {
        // The threads use listeners_ by index and without a lock. That works because the list is
        // complete before the first thread starts and stays unchanged while they run.
        listeners_[i]->thread = std::thread([this, i] { accept_loop(i); });
    }
    return true;
}

// Ends the threads in dependency order: accept loops first so that no connection is added, then
// the connections, then the tunnel they may be using. It may be called repeatedly.
void Gateway::stop() {
    // Without running threads there is just leftover from a failed start to release. A second stop
    // comes here as well and finds the descriptors at -1.
    if (!started_) {
        for (auto &l : listeners_) {
            if (l->fd >= 0) {
                ::close(l->fd);
                l->fd = -1;
            }
        }
        listeners_.clear();
        if (stop_fd_ >= 0) {
            ::close(stop_fd_);
            stop_fd_ = -1;
        }
        return;
    }
    // The flag is for connection threads, which look at it between slices of waiting; the eventfd
    // write is for accept loops, which poll without a timeout.
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // A descriptor is closed once: a second stop (the destructor's, after a
    // test's own) must not close a number that another thread has reused.
    for (auto &l : listeners_) {
        l->thread.join();
        ::close(l->fd);
        l->fd = -1;
    }
    {
        // Shutting the sockets down wakes threads that are blocked on them. The lock matters:
        // end_connection sets fd to -1 under it before closing, so a number still found here
        // belongs to that connection.
        std::lock_guard lock(workers_mu_);
        for (Worker &w : workers_) {
            if (w.conn->fd >= 0) {
                ::shutdown(w.conn->fd, SHUT_RDWR);
            }
        }
    }
    // Called without workers_mu_, because the ending threads need that lock themselves.
    reap_workers(true);
    // No connection thread is left by now, so none can still be inside tunnel_.serve.
    tunnel_.stop();
    ::close(stop_fd_);
    stop_fd_ = -1;
    started_ = false;
}

// Gives the port really bound, also when the configuration says 0. An index out of range, or a
// call before start, gives 0.
uint16_t Gateway::port(size_t listener) const {
    return listener < listeners_.size() ? listeners_[listener]->port : 0;
}

// The text comes from the listener's stream factory; an index out of range gives an empty text.
const char *Gateway::protocol(size_t listener) const {
    return listener < listeners_.size() ? listeners_[listener]->streams->name() : "";
}

// Needs the GM certificates given to the constructor. On failure error is set, by this method or
// by the call that failed, and gmtls_ stays as it was.
bool Gateway::make_gm_factory(std::string &error) {
    if (!gm_pem_) {
        error = "a GM-TLS listener needs GM certificates";
        return false;
    }
    gmtls::Config gc;
    gc.role = gmtls::Role::kServer;
    gc.credentials = gm_credentials(*gm_pem_, error);
    if (!gc.credentials) {
        return false;
    }
    auto ctx = gmtls::Context::create(gc, error);
    if (!ctx) {
        return false;
    }
    gmtls_ = std::make_unique<GmTlsStreamFactory>(std::move(ctx));
    return true;
}

std::string Gateway::address(size_t listener) const {
    // Returns a copy made under the lock, since set_config can replace the text at any time. Code
    // that already holds config_mu_ reads config_.listeners directly instead of calling this.
    std::lock_guard lock(config_mu_);
    return listener < config_.listeners.size() ? config_.listeners[listener].address : "";
}

// Replaces the settings of a running gateway. Bound sockets cannot move, so the listeners keep
// address, port and protocol and take over just faults and first connect answers. Requests already
// running may see old and new settings mixed, as the three parts are updated one after another.
void Gateway::set_config(Config config) {
    auth_.set_config(config);
    tunnel_.set_config(config.tunnel);
    std::lock_guard lock(config_mu_);
    // Listeners are matched by index. With two running and one in the new configuration, the
    // second loses its faults and its own answer; extra new listeners are ignored.
    for (size_t i = 0; i < config_.listeners.size(); ++i) {
        if (i < config.listeners.size()) {
            config_.listeners[i].faults = config.listeners[i].faults;
            config_.listeners[i].first_connect = config.listeners[i].first_connect;
        } else {
            config_.listeners[i].faults.clear();
            config_.listeners[i].first_connect.reset();
        }
    }
    // The merged list goes back before the swap, so its length still matches listeners_ and the
    // indexes held by running threads stay valid.
    config.listeners = config_.listeners;
    config_ = std::move(config);
}

FirstConnectReply Gateway::first_connect_reply(size_t listener) const {
    std::lock_guard lock(config_mu_);
    // A reference into config_, usable just while the lock is held; the reply below therefore
    // copies what it needs. A listener's own answer replaces the common one as a whole.
    const FirstConnectConfig &fc =
        listener < config_.listeners.size() && config_.listeners[listener].first_connect
            ? *config_.listeners[listener].first_connect
            : config_.first_connect;
    FirstConnectReply r;
    r.auth_type = fc.auth_type;
    r.verification = fc.verification;
    r.link_backup = fc.link_backup ? 1 : 0;
    for (size_t i = 0; i < fc.links.size() && i < kLinkCount; ++i) {
        const LinkConfig &link = fc.links[i];
        // The link gets the port really bound, as the configured one may be 0. After set_config a
        // link can name a listener that the new configuration has and the running gateway lacks;
        // with two running, index 2 falls through to the link's own address and port.
        if (link.listener >= 0 && static_cast<size_t>(link.listener) < config_.listeners.size()) {
            r.links[i].address =
                link_word_from_text(config_.listeners[link.listener].address).value_or(0);
            r.links[i].port = port(static_cast<size_t>(link.listener));
        } else {
            r.links[i].address = link_word_from_text(link.address).value_or(0);
            r.links[i].port = link.port;
        }
    }
    r.version_ms = fc.version_ms;
    r.version_ls = fc.version_ls;
    r.cert_filter = fc.cert_filter;
    r.long_body = fc.long_body;
    r.client_name = fc.client_name;
    return r;
}

std::optional<Fault> Gateway::fault_for(size_t index, RequestKind kind) const {
    std::lock_guard lock(config_mu_);
    // The first match in configured order wins, so an "any" fault placed before a "login" fault
    // hides it. Faults are not used up, and the copy stays valid after a later set_config.
    for (const Fault &f : config_.listeners[index].faults) {
        // "any" means any request; the handshake is bent only when named.
        if (f.on == kind || (f.on == RequestKind::kAny && kind != RequestKind::kHandshake)) {
            return f;
        }
    }
    return std::nullopt;
}

Gateway::ConnectionCounts Gateway::connections() const {
    ConnectionCounts counts;
    std::lock_guard lock(workers_mu_);
    for (const Worker &w : workers_) {
        // A connection that has ended keeps its entry with fd -1 until it is reaped, so it must be
        // left out of the count.
        if (w.conn->fd >= 0) {
            ++(w.conn->handshaking ? counts.handshaking : counts.serving);
        }
    }
    return counts;
}

// Joins the threads of finished connections (all of them when stopping);
// their descriptors are closed already.
void Gateway::reap_workers(bool all) {
    std::list<Worker> finished;
    {
        std::lock_guard lock(workers_mu_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // done is the last thing a connection thread sets, so joining such a thread hardly
            // waits.
            if (all || it->conn->done.load()) {
                // splice moves the list node itself, so the thread object is neither copied nor
                // moved. it++ steps on before the node changes lists.
                finished.splice(finished.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    // Joins after the lock is released: a thread that is still ending takes workers_mu_ in
    // run_handshake or end_connection, and joining it under the lock would deadlock.
    for (Worker &w : finished) {
        w.thread.join();
    }
}

// Called with workers_mu_ held. Room is there while fewer connections are
// open than the limit. Otherwise the oldest connection still in its
// handshake is shut down for the new one: a client that trickles handshake
// bytes must not keep good clients out until its deadline. Connections past
// their handshake are never dropped, and threads still ending after a drop
// count against twice the limit.
bool Gateway::make_room(size_t max_connections) {
    size_t open = 0;
    Conn *oldest = nullptr;
    for (Worker &w : workers_) {
        Conn &c = *w.conn;
        // A connection already dropped for another one no longer counts as open, and it must not
        // be picked a second time.
        if (c.fd < 0 || c.dropped) {
            continue;  // ending
        }
        ++open;
        if (c.handshaking && (oldest == nullptr || c.order < oldest->order)) {
            oldest = &c;
        }
    }
    if (open < max_connections) {
        return true;
    }
    // With a limit of 256, a handshake can give way as long as fewer than 512 entries exist,
    // ending threads included. If all open connections are past their handshake, the new one is
    // refused.
    if (oldest == nullptr || workers_.size() >= 2 * max_connections) {
        return false;
    }
    // Set before the shutdown and under the lock, so that run_handshake can tell this case from a
    // handshake that failed by itself.
    oldest->dropped = true;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

void Gateway::accept_loop(size_t index) {
    int lfd = listeners_[index]->fd;
    while (!stopping_) {
        // Waits without a timeout on both the listening socket and the stop descriptor, so an idle
        // listener costs nothing and still ends at once.
        pollfd p[2] = {{lfd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (p[1].revents != 0 || stopping_) {
            break;
        }
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // Non-blocking: every wait of a connection goes through poll with a
        // deadline, so no single read or write can hold it longer.
        int fd =
            ::accept4(lfd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A failed accept, for instance because the client has already gone, does not end the
        // listener.
        if (fd < 0) {
            continue;
        }
        size_t max_connections;
        {
            std::lock_guard lock(config_mu_);
            max_connections = config_.max_connections;
        }
        // Finished threads are collected here, when the next connection arrives. It has to happen
        // before the lock below, because reap_workers takes the same one.
        reap_workers(false);
        std::string peer = peer_text(sa);
        // Held from the room check to the push_back, so two listeners cannot both take the last
        // place. It also holds back a fast connection thread at its first use of the lock until
        // its entry is in the list.
        std::lock_guard lock(workers_mu_);
        if (!make_room(max_connections)) {
            ::close(fd);
            RequestRecord record;
            // address() takes config_mu_ while workers_mu_ is held, so no code may take the two
            // locks in the opposite order.
            record.listener = address(index) + ":" + std::to_string(port(index));
            record.peer = peer;
            record.kind = "connection";
            record.reason = std::to_string(max_connections) + " connections open already";
            record.outcome = "rejected";
            log_.add(record);
            continue;
        }
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        // Numbers connections across all listeners; make_room takes the smallest as the oldest.
        conn->order = ++accepted_;
        // The thread and the list entry share conn, so it lives until both have let go of it. The
        // thread gets its own copy of peer, as the loop's text ends with this pass.
        workers_.push_back(Worker{
            std::thread([this, index, conn, fd, peer] { serve(index, conn, fd, peer); }), conn});
    }
}

// Fills buf up to want bytes in total, counting what is already there; dispatch can thus ask for
// the mark first and then for the whole header with the same buffer. On failure the partial data
// stays in buf, and the callers report its size.
bool Gateway::read_exact(Stream &s, std::vector<uint8_t> &buf, size_t want, int timeout_ms) const {
    // One deadline covers the whole read, so a peer sending single bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf.size() < want && !stopping_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return false;
        }
        // Asks for no more than is missing, so bytes behind want are left in the stream for the
        // next reader.
        std::vector<uint8_t> chunk(want - buf.size());
        size_t got = 0;
        // Waits in slices: with 10000 ms left it waits 100 ms, then looks at the stop flag again.
        // A slice that brings nothing leaves got at 0 and the loop goes on.
        ReadStatus st =
            s.read_some(chunk, got, static_cast<int>(std::min<long>(left, kPollSliceMs)));
        if (st == ReadStatus::kClosed || st == ReadStatus::kError) {
            return false;
        }
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
    }
    return buf.size() >= want;
}

// Holds a connection open without answering, for the silent fault. What the peer sends is read and
// thrown away, and the wait ends when the peer closes, the connection fails or the gateway stops.
void Gateway::wait_for_peer_close(int fd, Stream *s) {
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, kPollSliceMs);
        if (rc < 0 && errno != EINTR) {
            return;
        }
        // A timeout or an interrupted poll just leads back to the stop flag.
        if (rc <= 0) {
            continue;
        }
        uint8_t sink[512];
        // After the handshake the reading goes through the stream, so that an end sent inside TLS
        // is noticed too; before it there is just the bare socket.
        if (s != nullptr) {
            size_t got = 0;
            ReadStatus st = s->read_some(sink, got, 0);
            if (st == ReadStatus::kClosed || st == ReadStatus::kError) {
                return;
            }
        } else {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            // recv returning 0 is the peer's orderly close. EAGAIN can come even after poll, as
            // the socket is non-blocking, and is no reason to stop.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return;
            }
        }
    }
}

// Sends a prepared reply as the fault says and logs the request on each way through. It does not
// close anything: returning leads back to serve_connection, and the connection ends there.
void Gateway::answer(Stream &s, int fd, const Reply &reply, const std::optional<Fault> &fault,
                     RequestRecord &record) {
    record.outcome = reply.outcome;
    if (fault && fault->action == FaultAction::kClose) {
        record.outcome = "closed (fault)";
        log_.add(record);
        return;
    }
    if (fault && fault->action == FaultAction::kSilent) {
        record.outcome = "silent (fault)";
        log_.add(record);
        wait_for_peer_close(fd, &s);
        return;
    }
    std::vector<uint8_t> bytes = reply.bytes;
    // A limit at or above the reply's length changes nothing and leaves no note in the log.
    if (fault && fault->truncate && *fault->truncate < bytes.size()) {
        bytes.resize(*fault->truncate);
        record.outcome += " truncated to " + std::to_string(bytes.size());
    }
    if (fault && fault->delay_ms != 0) {
        record.outcome += " after " + std::to_string(fault->delay_ms) + " ms";
    }
    if (fault && !fault->split.empty()) {
        record.outcome += " split";
    }
    // Logged before the answer leaves, so a test that has the answer finds the record.
    log_.add(record);
    if (fault && fault->delay_ms != 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delay_ms);
        // Sleeps in steps of 10 ms, so that a long delay does not hold up stop.
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::span<const uint8_t> rest(bytes);
    if (fault) {
        // Each size becomes a write of its own. A 40-byte reply with split 10, 16 leaves as 10, 16
        // and 14 bytes.
        for (size_t piece : fault->split) {
            size_t n = std::min(piece, rest.size());
            // n becomes 0 when the sizes add up to more than the reply; all bytes have been sent
            // by then. A failed write ends the sending too.
            if (n == 0 || !s.write_record(rest.first(n))) {
                return;
            }
            rest = rest.subspan(n);
        }
    }
    if (!rest.empty()) {
        s.write_record(rest);
    }
}

// buf comes in holding the header that dispatch has already checked, so the read asks for header
// plus payload. No reply means rejection, with the reason left in record.
std::optional<Reply> Gateway::first_connect(size_t index, Stream &s, std::vector<uint8_t> &buf,
                                            const std::optional<Fault> &fault,
                                            RequestRecord &record) {
    uint32_t timeout;
    {
        // The timeout is copied so that config_mu_ is free during the wait; otherwise one slow
        // client would block the others and set_config.
        std::lock_guard lock(config_mu_);
        timeout = config_.io_timeout_ms;
    }
    if (!read_exact(s, buf, kNemHeadSize + kFirstConnectPayloadSize, static_cast<int>(timeout))) {
        record.reason = "first connect request incomplete: " + std::to_string(buf.size()) + " < " +
                        std::to_string(kNemHeadSize + kFirstConnectPayloadSize);
        return std::nullopt;
    }
    std::string error;
    std::span<const uint8_t> all(buf);
    auto req = parse_first_connect_payload(all.subspan(kNemHeadSize), error);
    if (!req) {
        record.reason = error;
        return std::nullopt;
    }
    record.fields["os"] = req->os_type;
    record.fields["domain"] = req->domain_name;
    ReplyShape shape;
    // Just the faults that change the encoding are used here; delay, truncation and splitting are
    // left to answer.
    if (fault) {
        shape.wrong_marks = fault->wrong_marks;
        shape.cmd_type = fault->cmd_type;
        shape.body_length = fault->body_length;
    }
    FirstConnectReply fc = first_connect_reply(index);
    std::vector<uint8_t> bytes = encode_first_connect_reply(fc, shape);
    std::string outcome = "body " + std::to_string(bytes.size() - kNemHeadSize);
    if (shape.wrong_marks) {
        outcome += " wrong_marks";
    }
    if (shape.cmd_type) {
        outcome += " cmd_type " + std::to_string(*shape.cmd_type);
    }
    return Reply{std::move(bytes), outcome};
}

// Reads one fixed-size packet, of which buf already holds the start, and lets auth_ choose the
// answer. No reply means rejection, with the reason in record.
std::optional<Reply> Gateway::host_identity(Stream &s, std::vector<uint8_t> &buf,
                                            const std::optional<Fault> &fault,
                                            RequestRecord &record) {
    uint32_t timeout;
    {
        std::lock_guard lock(config_mu_);
        timeout = config_.io_timeout_ms;
    }
    if (!read_exact(s, buf, kHostIdPacketSize, static_cast<int>(timeout))) {
        record.reason = "host identity packet incomplete: " + std::to_string(buf.size()) + " < " +
                        std::to_string(kHostIdPacketSize);
        return std::nullopt;
    }
    std::string error;
    auto packet = parse_host_id_packet(buf, error);
    if (!packet) {
        record.reason = error;
        return std::nullopt;
    }
    // The pointer refers into the caller's fault and is null without one.
    return auth_.handle_host_id(*packet, fault ? &*fault : nullptr, record);
}

// The request's kind is known just after parsing, so this method looks up the fault itself and
// passes it back through the reference; dispatch then gives the same fault to answer.
std::optional<Reply> Gateway::http_request(size_t index, Stream &s, std::vector<uint8_t> &buf,
                                           std::optional<Fault> &fault, RequestRecord &record) {
    uint32_t timeout;
    {
        std::lock_guard lock(config_mu_);
        timeout = config_.io_timeout_ms;
    }
    std::optional<Reply> reply;
    HttpRequest req;
    size_t consumed = 0;
    HttpParse st = HttpParse::kIncomplete;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    std::vector<uint8_t> chunk(kReadChunk);
    while (!stopping_) {
        // Parses before it reads, as buf already holds the first bytes. The whole buffer is parsed
        // again after each read, so no parser state has to be kept.
        st = parse_http_request(buf, req, consumed, record.reason);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The deadline is tested after parsing, so a request completed by the last read is still
        // served.
        if (st != HttpParse::kIncomplete || left <= 0) {
            break;
        }
        size_t got = 0;
        ReadStatus rs =
            s.read_some(chunk, got, static_cast<int>(std::min<long>(left, kPollSliceMs)));
        if (rs == ReadStatus::kClosed || rs == ReadStatus::kError) {
            break;
        }
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
    }
    // Three ways out of the loop: still incomplete after a timeout, close or stop; complete; or
    // malformed, where the parser has already been given record.reason to fill.
    if (st == HttpParse::kIncomplete) {
        record.reason = "HTTP request incomplete after " + std::to_string(buf.size()) + " bytes";
    } else if (st == HttpParse::kComplete) {
        // No kind means a path the gateway does not serve. reply then stays empty and dispatch
        // logs the rejection.
        if (auto kind = auth_.classify(req, record)) {
            record.kind = request_kind_name(*kind);
            fault = fault_for(index, *kind);
            reply = auth_.handle_http(*kind, req, fault ? &*fault : nullptr, record);
        } else {
            record.reason = "unknown path " + req.method + " " + record.field("path");
        }
    }
    return reply;
}

// Reads the first few bytes and routes by them: NEM mark, host identity lead or HTTP. Each branch
// goes on filling the same buf, so nothing read for the choice is lost. A branch that fails leaves
// reply empty and its reason in record.
void Gateway::dispatch(size_t index, Stream &s, int fd, RequestRecord &record) {
    uint32_t timeout;
    {
        std::lock_guard lock(config_mu_);
        timeout = config_.io_timeout_ms;
    }
    std::vector<uint8_t> buf;
    if (!read_exact(s, buf, kNemMark1.size(), static_cast<int>(timeout))) {
        if (buf.empty()) {
            // A link probe proves that a session can be opened and sends nothing.
            record.kind = "link_probe";
            record.outcome = "handshake only";
            log_.add(record);
            return;
        }
        record.kind = "unknown";
        record.reason = "request of " + std::to_string(buf.size()) + " bytes";
        record.outcome = "rejected";
        log_.add(record);
        return;
    }
    std::optional<Fault> fault;
    std::optional<Reply> reply;
    if (starts_with(buf, kNemMark1)) {
        record.kind = "nem";
        std::string error;
        std::optional<NemHead> head;
        // Extends buf from the mark to the full header. Without a complete header, head stays
        // empty and error goes into the log below.
        if (read_exact(s, buf, kNemHeadSize, static_cast<int>(timeout))) {
            head = parse_nem_head(std::span<const uint8_t>(buf).first(kNemHeadSize), error);
        } else {
            error = "header incomplete: " + std::to_string(buf.size()) + " < 16";
        }
        // Command types other than the first connect belong to the tunnel.
        if (head && head->cmd_type == kCmdFirstConnect &&
            head->length == kFirstConnectPayloadSize) {
            record.kind = request_kind_name(RequestKind::kFirstConnect);
            fault = fault_for(index, RequestKind::kFirstConnect);
            reply = first_connect(index, s, buf, fault, record);
        } else if (head && head->cmd_type == kCmdFirstConnect) {
            // A first connect with the wrong length is refused on the header alone, without
            // waiting for a payload of that length.
            record.kind = request_kind_name(RequestKind::kFirstConnect);
            record.reason = "first connect length " + std::to_string(head->length) +
                            " != " + std::to_string(kFirstConnectPayloadSize);
        } else if (head && is_client_command(head->cmd_type)) {
            // A tunnel's frame: the connection stays open as a tunnel
            // session until the client or a fault ends it.
            tunnel_.serve(index, s, fd, record, std::move(buf), timeout);
            // The tunnel has taken over buf and record, so the single-reply path below must not
            // run.
            return;
        } else if (head) {
            record.reason = "unknown command type " + std::to_string(head->cmd_type);
        } else {
            record.reason = error;
        }
    } else if (starts_with(buf, kHostIdLead)) {
        record.kind = request_kind_name(RequestKind::kHostIdentity);
        fault = fault_for(index, RequestKind::kHostIdentity);
        reply = host_identity(s, buf, fault, record);
    } else if (!looks_like_http(buf)) {
        record.kind = "unknown";
        record.reason = "request starts with neither a known mark nor an HTTP method";
    } else {
        record.kind = "http";
        reply = http_request(index, s, buf, fault, record);
    }
    // The common way out for all refused requests; the branches above have set kind and reason,
    // and the peer gets no answer.
    if (!reply) {
        record.outcome = "rejected";
        log_.add(record);
        return;
    }
    answer(s, fd, *reply, fault, record);
}

void Gateway::serve(size_t index, const std::shared_ptr<Conn> &conn, int fd,
                    const std::string &peer) {
    // A peer that went away must fail the write, not kill the process: block
    // SIGPIPE on this thread so the write returns EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // The order matters: the descriptor is closed before done is set, as reap_workers counts on
    // that. done comes last, so that a join does not wait for work still to do.
    serve_connection(index, *conn, fd, peer);
    end_connection(*conn, fd);
    conn->done.store(true);
}

// The peer sees the end of the connection now, and the descriptor goes back
// to the system at once.
void Gateway::end_connection(Conn &conn, int fd) {
    {
        std::lock_guard lock(workers_mu_);
        // make_room and stop use fd just under this lock, so after this step they cannot shut down
        // a number that the system has given to another connection.
        conn.fd = -1;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool Gateway::run_handshake(Stream &s, Conn &conn, RequestRecord &record) {
    std::string error;
    // Runs without a lock, as it can last until the handshake deadline. make_room may shut the
    // socket down meanwhile, which ends it early.
    bool ok = s.handshake(error);
    bool dropped;
    {
        std::lock_guard lock(workers_mu_);
        dropped = conn.dropped;
        // Reading dropped and clearing handshaking under one lock leaves no gap: either make_room
        // has already dropped this connection, or it sees it past its handshake and leaves it
        // alone.
        conn.handshaking = !ok;  // past it, or ending now
    }
    // A handshake can succeed just as the connection is dropped. The socket is shut down by then,
    // so this still counts as dropped.
    if (ok && !dropped) {
        return true;
    }
    record.kind = request_kind_name(RequestKind::kHandshake);
    if (dropped) {
        record.outcome = "dropped";
        record.reason = "every connection slot taken: the oldest unfinished handshake gave way";
    } else {
        record.outcome = "failed";
        record.reason = error;
    }
    log_.add(record);
    return false;
}

void Gateway::serve_connection(size_t index, Conn &conn, int fd, const std::string &peer) {
    RequestRecord record;
    record.listener = address(index) + ":" + std::to_string(port(index));
    record.peer = peer;
    // The lookup comes before any TLS byte is read, so a fault can hit the handshake itself.
    // Faults bound to "any" do not match here.
    if (auto f = fault_for(index, RequestKind::kHandshake)) {
        record.kind = request_kind_name(RequestKind::kHandshake);
        if (f->action == FaultAction::kClose) {
            record.outcome = "closed (fault)";
            log_.add(record);
            return;
        }
        if (f->action == FaultAction::kSilent) {
            record.outcome = "silent (fault)";
            log_.add(record);
            // There is no stream yet, so the wait works on the bare socket.
            wait_for_peer_close(fd, nullptr);
            return;
        }
        // For a reply fault just the delay applies at this stage; with 0 ms the loop ends at once
        // and the handshake goes on normally.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(f->delay_ms);
        while (!stopping_ && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    StreamLimits limits;
    {
        // The limits are copied once for this stream, so a later set_config changes them for new
        // connections only.
        std::lock_guard lock(config_mu_);
        limits.handshake_ms = config_.handshake_timeout_ms;
        limits.io_ms = config_.io_timeout_ms;
    }
    // The stream is destroyed when this method returns, before serve calls end_connection, so it
    // does not outlive its descriptor.
    std::unique_ptr<Stream> s = listeners_[index]->streams->wrap(fd, limits);
    if (!run_handshake(*s, conn, record)) {
        return;
    }
    dispatch(index, *s, fd, record);
    // Reached after answered, rejected and faulted requests alike, so after a completed handshake
    // the session is closed at the TLS level before the socket goes.
    s->close_notify();
}

}  // namespace pelk::gw
