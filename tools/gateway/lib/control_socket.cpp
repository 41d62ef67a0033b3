/*
 * Turns lines of JSON into checked commands, and runs a poll loop that carries lines from local
 * clients to a handler and its answers back. The parsing helpers report bad input by throwing, and
 * parse_control_command turns that into an error text and an empty result. ControlServer's start()
 * prepares the socket and a wake-up descriptor before launching the thread. That thread alone owns
 * the client connections, while stop() wakes it, joins it and only then closes the two shared
 * descriptors. The handler runs on the loop's thread, so commands of different clients are served
 * one after another.
 */
#include "tools/gateway/lib/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

namespace pelk::gw {
namespace {

using nlohmann::json;

// Not derived from std::exception, so parse_control_command needs a catch clause of its own for
// it. It must not escape that function.
struct ControlError {
    std::string what;
};

[[noreturn]] void fail(const std::string &what) {
    throw ControlError{what};
}

// Refuses a key that is not in the list, so a misspelt optional key gives an error instead of
// being silently ignored. The object test comes first because the callers go on to look up members
// by name.
void check_keys(const json &j, std::initializer_list<const char *> allowed, const char *where) {
    if (!j.is_object()) {
        fail(std::string(where) + ": expected an object");
    }
    for (const auto &item : j.items()) {
        bool known = false;
        for (const char *k : allowed) {
            known = known || item.key() == k;
        }
        if (!known) {
            fail(std::string(where) + ": unknown key \"" + item.key() + "\"");
        }
    }
}

// The JSON parser stores only non-negative whole numbers as unsigned, so -1 and 1.0 are both
// refused. Checking against max here is what makes the callers' narrowing casts lossless: a frame
// type of 65536 fails against 65535 instead of wrapping to 0.
uint64_t unsigned_of(const json &v, uint64_t max, const std::string &where) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
        fail(where + ": expected an integer 0.." + std::to_string(max));
    }
    return v.get<uint64_t>();
}

// An empty string is valid and gives no bytes, which suits a frame without payload. A caller that
// needs data has to test for that itself, as the packet command does.
std::vector<uint8_t> hex_of(const json &v, const std::string &where) {
    if (!v.is_string()) {
        fail(where + ": expected hex digits");
    }
    const std::string &text = v.get<std::string>();
    if (text.empty()) {
        return {};
    }
    // Two digits make one byte, hence the factor of 2. Testing before the allocation keeps the
    // buffer bounded.
    if (text.size() > 2 * kMaxFramePayload) {
        fail(where + ": longer than a frame can carry");
    }
    // One byte more than needed, cut back to the decoded length afterwards: "0aff" gets a buffer
    // of 3 and ends with 2 bytes.
    std::vector<uint8_t> out(text.size() / 2 + 1);
    size_t len = 0;
    if (text.size() % 2 != 0 ||
        OPENSSL_hexstr2buf_ex(out.data(), out.size(), &len, text.c_str(), '\0') != 1) {
        fail(where + ": expected an even number of hex digits");
    }
    out.resize(len);
    return out;
}

ControlVerb verb_from(const std::string &s) {
    static const std::pair<const char *, ControlVerb> kVerbs[] = {
        {"sessions", ControlVerb::kSessions},
        {"kick", ControlVerb::kKick},
        {"ip_unavailable", ControlVerb::kIpUnavailable},
        {"drop_link", ControlVerb::kDropLink},
        {"release", ControlVerb::kRelease},
        {"readdress", ControlVerb::kReaddress},
        {"fault", ControlVerb::kFault},
        {"clear_faults", ControlVerb::kClearFaults},
        {"send", ControlVerb::kSend},
        {"packet", ControlVerb::kPacket},
    };
    for (const auto &[name, verb] : kVerbs) {
        if (s == name) {
            return verb;
        }
    }
    fail("cmd: unknown command \"" + s + "\"");
}

// Appends to the command as it goes, so a failure midway leaves it half filled. That does no harm
// because the exception also discards the command in command_from.
void frames_from(const json &j, ControlCommand &c) {
    if (!j.contains("frames") || !j.at("frames").is_array() || j.at("frames").empty()) {
        fail("send.frames: expected a non-empty array");
    }
    for (const json &f : j.at("frames")) {
        check_keys(f, {"type", "session_id", "payload"}, "send.frames");
        if (!f.contains("type")) {
            fail("send.frames: each frame needs a type");
        }
        ControlFrame frame;
        frame.cmd_type = static_cast<uint16_t>(unsigned_of(f.at("type"), 0xFFFF, "frame.type"));
        if (f.contains("session_id")) {
            frame.session_id = static_cast<uint32_t>(
                unsigned_of(f.at("session_id"), 0xFFFFFFFF, "frame.session_id"));
        }
        if (f.contains("payload")) {
            frame.payload = hex_of(f.at("payload"), "frame.payload");
        }
        c.frames.push_back(std::move(frame));
    }
    if (j.contains("one_record")) {
        if (!j.at("one_record").is_boolean()) {
            fail("send.one_record: expected true or false");
        }
        c.one_record = j.at("one_record").get<bool>();
    }
    if (j.contains("split")) {
        if (!j.at("split").is_array()) {
            fail("send.split: expected an array");
        }
        for (const json &n : j.at("split")) {
            size_t v = unsigned_of(n, kMaxFrameSize, "send.split");
            // The range check above admits 0, which would describe a record that carries nothing
            // forward, so it is refused separately.
            if (v == 0) {
                fail("send.split: sizes must be above 0");
            }
            c.split.push_back(v);
        }
    }
}

// Works in two stages: the verb picks which keys are allowed and reads its own fields, then the
// session shared by several verbs is read once at the end. A new verb needs an entry in verb_from
// and a case here, with "session" in its key list if it takes one.
ControlCommand command_from(const json &j) {
    if (!j.is_object() || !j.contains("cmd") || !j.at("cmd").is_string()) {
        fail("expected an object with \"cmd\"");
    }
    ControlCommand c;
    c.verb = verb_from(j.at("cmd").get<std::string>());
    switch (c.verb) {
        case ControlVerb::kSessions:
        case ControlVerb::kClearFaults:
            check_keys(j, {"cmd"}, "command");
            break;
        case ControlVerb::kKick:
        case ControlVerb::kIpUnavailable:
        case ControlVerb::kDropLink:
        case ControlVerb::kRelease:
        case ControlVerb::kReaddress:
            check_keys(j, {"cmd", "session"}, "command");
            break;
        case ControlVerb::kFault: {
            check_keys(j, {"cmd", "fault"}, "command");
            if (!j.contains("fault")) {
                fail("fault: expected a \"fault\" object");
            }
            std::string error;
            c.fault = parse_tunnel_fault(j.at("fault"), error);
            if (!c.fault) {
                fail(error);
            }
            break;
        }
        case ControlVerb::kSend:
            check_keys(j, {"cmd", "session", "frames", "one_record", "split"}, "send");
            frames_from(j, c);
            break;
        case ControlVerb::kPacket: {
            check_keys(j, {"cmd", "session", "hex", "via"}, "packet");
            if (!j.contains("hex")) {
                fail("packet: expected \"hex\"");
            }
            c.packet = hex_of(j.at("hex"), "packet.hex");
            if (c.packet.empty()) {
                fail("packet.hex: empty packet");
            }
            std::string via = "auto";
            if (j.contains("via")) {
                via = j.at("via").is_string() ? j.at("via").get<std::string>() : "";
            }
            if (via == "auto") {
                c.path = PacketPath::kAuto;
            } else if (via == "tls") {
                c.path = PacketPath::kTls;
            } else if (via == "udp") {
                c.path = PacketPath::kUdp;
            } else {
                fail("packet.via: expected auto, tls or udp");
            }
            break;
        }
    }
    // Verbs that take no session have already refused the key in check_keys. Session 0 counts as
    // given, since the optional then holds a value.
    if (j.contains("session")) {
        c.session = static_cast<uint32_t>(unsigned_of(j.at("session"), 0xFFFFFFFF, "session"));
    }
    // For the other verbs a missing session means all of them, but frames and packets must name
    // one target.
    if ((c.verb == ControlVerb::kSend || c.verb == ControlVerb::kPacket) && !c.session) {
        fail("this command needs a \"session\"");
    }
    return c;
}

// Loops because send() may take only part of the text. MSG_NOSIGNAL makes a vanished peer an error
// return instead of a SIGPIPE, which would by default end the whole process. Errors are not
// reported to the caller; the loop notices a closed connection at its next recv().
void write_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace

std::optional<ControlCommand> parse_control_command(std::string_view line, std::string &error) {
    if (line.size() > kMaxControlLine) {
        error = "command longer than " + std::to_string(kMaxControlLine) + " bytes";
        return std::nullopt;
    }
    // The last argument turns parse exceptions off, so bad syntax comes back as a discarded value.
    // The try block below is for errors found while reading the parsed value.
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    try {
        return command_from(j);
    } catch (const ControlError &e) {
        error = e.what;
    } catch (const json::exception &e) {
        error = e.what();
    }
    return std::nullopt;
}

ControlServer::~ControlServer() {
    stop();
}

// On failure, returns false with the reason in error, and no thread is running, so a later stop()
// does nothing.
bool ControlServer::start(const std::string &path, Handler handle, std::string &error) {
    sockaddr_un sa{};
    // A path as long as sun_path is refused too, to leave room for the terminating zero. The
    // memcpy below does not copy one; it comes from the zeroed structure.
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        error =
            "control socket path must be 1.." + std::to_string(sizeof sa.sun_path - 1) + " bytes";
        return false;
    }
    struct stat st {};
    // lstat() does not follow links, so a symbolic link at this path is refused even if it points
    // to a socket. Removing an old socket is needed because bind() fails on an existing name.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());  // left behind by a gateway that did not stop cleanly
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only the gateway's own user may steer it: the mode is set before
    // listen(), so nobody can connect in between.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 4) != 0) {
        // The text is built before the clean-up, since close() and unlink() may overwrite errno.
        error = "control socket " + path + ": " + std::strerror(errno);
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
            ::unlink(path.c_str());
        }
        return false;
    }
    // Lets stop() wake a poll() that waits without a timeout.
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(path.c_str());
        return false;
    }
    // The handler must be in place before the thread starts, because the loop may call it at once.
    path_ = path;
    handle_ = std::move(handle);
    thread_ = std::thread([this] { loop(); });
    return true;
}

// Calling it again, or on a server that never started, returns at once because no thread is
// joinable. It must not be called from the handler: that runs on the very thread being joined.
void ControlServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // The loop still polls both descriptors until it ends, so they are closed only after the join.
    // Closing earlier could let their numbers be reused under it.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
    ::unlink(path_.c_str());
}

void ControlServer::loop() {
    struct Client {
        int fd;
        // Bytes received but not yet ended by a newline, kept between reads because a command may
        // arrive in pieces.
        std::string buf;
    };
    std::vector<Client> clients;
    while (true) {
        // Rebuilt each round because clients come and go. Slots 0 and 1 are fixed, so client i
        // sits at p[i + 2].
        std::vector<pollfd> p = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const Client &c : clients) {
            p.push_back({c.fd, POLLIN, 0});
        }
        if (::poll(p.data(), p.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (p[0].revents != 0) {
            break;
        }
        // Runs from the back so that erasing client i moves only entries already handled, and p[i
        // + 2] keeps matching the clients still to come.
        for (size_t i = clients.size(); i-- > 0;) {
            if (p[i + 2].revents == 0) {
                continue;
            }
            Client &c = clients[i];
            char chunk[4096];
            ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            // Zero means the peer closed and a negative value an error; either way the client is
            // dropped along with any unfinished line.
            bool keep = n > 0;
            if (keep) {
                c.buf.append(chunk, static_cast<size_t>(n));
                size_t nl;
                // One read may hold several commands: "a\nb\nc" gets two answers in order, and "c"
                // waits for its newline.
                while ((nl = c.buf.find('\n')) != std::string::npos) {
                    std::string line = c.buf.substr(0, nl);
                    c.buf.erase(0, nl + 1);
                    write_all(c.fd, handle_(line) + "\n");
                }
                // Only an unfinished line is left here, so this bounds what a client that never
                // sends a newline can make the buffer hold.
                if (c.buf.size() > kMaxControlLine) {
                    write_all(c.fd, "{\"ok\":false,\"error\":\"command line too long\"}\n");
                    keep = false;
                }
            }
            if (!keep) {
                ::close(c.fd);
                clients.erase(clients.begin() + static_cast<long>(i));
            }
        }
        // Accepting comes after the client pass, since a client added earlier would have no slot
        // in p.
        if (p[1].revents != 0) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && clients.size() >= kMaxControlClients) {
                write_all(fd, "{\"ok\":false,\"error\":\"too many control clients\"}\n");
                ::close(fd);
            } else if (fd >= 0) {
                timeval tv{2, 0};  // a client that stops reading cannot stall the gateway
                // With the timeout set, a blocked send() returns an error and write_all gives up
                // on the rest of the answer.
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                clients.push_back({fd, {}});
            }
        }
    }
    for (const Client &c : clients) {
        ::close(c.fd);
    }
}

}  // namespace pelk::gw
