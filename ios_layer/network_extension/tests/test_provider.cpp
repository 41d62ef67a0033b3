/*
 * Runs a packet tunnel that does what its start options and later JSON messages ask of it, so that
 * a test can steer it from outside. The start stores the options; the settings builder, the stop
 * and several messages read that copy later, so before a start they see no options at all. With
 * echo on, a read loop takes packets from the flow, turns ICMP echo requests into replies and
 * writes them back, and messages report its counts. Connections made on request stay in a list
 * under a mutex, where a later message looks up their state.
 */
#include "ios_layer/network_extension/tests/test_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ios_layer/foundation/value_json.h"
#include "platform/base/unique_fd.h"
#include "platform/bytes/byte_io.h"

namespace pelk::ios::test {
namespace {

using Json = nlohmann::json;

// The size of an IPv4 header without options, which is a length field of 5 four-byte words. A
// smaller field is refused, which keeps the fixed offsets used for the reply inside the header.
constexpr size_t kIpv4HeaderMin = 20;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
// A connection the extension is told to make gives up after this long.
constexpr timeval kDialBound{30, 0};

// Empty parts are dropped, so "a,,b," gives "a" and "b", and an absent option gives an empty list
// rather than a list of one empty text.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        if (!part.empty()) {
            out.push_back(part);
        }
    }
    return out;
}

// The fallback stands in only when the lookup finds no string; a key that holds an empty string
// gives that empty string.
std::string option(const Dictionary &options, const char *key, const char *fallback = "") {
    const std::string *v = string_for_key(options, key);
    return v != nullptr ? *v : fallback;
}

// RFC 1071 checksum over bytes.
uint16_t internet_checksum(const uint8_t *p, size_t n) {
    // Carries gather in the upper half. At most 65535 bytes come here, since the caller matches
    // the size with a 16-bit length, so 32768 words of up to 0xffff cannot overflow 32 bits.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>((p[i] << 8) | p[i + 1]);
    }
    // An odd last byte counts as the high half of a word padded with zero: 0xab adds 0xab00.
    if (n % 2 != 0) {
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    }
    // One fold can carry again: 0x2fffe becomes 0x10000, and only the second pass brings it to 1.
    while ((sum >> 16) != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

Data text_data(const std::string &text) {
    return Data(text.begin(), text.end());
}

// The counters are atomic and the dialed list is locked, so packet and message handlers may run on
// different threads. The options have no lock: only the start writes them.
class TestProvider final : public NEPacketTunnelProvider {
public:
    void start_tunnel(const std::optional<Dictionary> &options,
                      StartCompletion completion) override {
        // A start without options stores an empty dictionary, which also drops those of an earlier
        // start.
        options_ = options.value_or(Dictionary{});
        const std::string mode = option(options_, "start", "apply");
        // Reading begins before the mode is looked at, so packets are read and answered even when
        // the start then fails or is held.
        if (option(options_, "echo") == "1") {
            read_loop();
        }
        if (mode == "fail") {
            completion(NEError::vpn(NEVPNError::kConnectionFailed, "told to fail"));
            return;
        }
        if (mode == "hold") {
            // Kept but not called: the start stays pending while its completion lives on.
            held_start_ = completion;
            return;
        }
        // Without settings the start succeeds at once and applies nothing; "twice" has no effect
        // on that path.
        std::optional<NEPacketTunnelNetworkSettings> settings = build_settings();
        if (!settings) {
            completion(std::nullopt);
            return;
        }
        const bool twice = mode == "twice";
        // The completion and the flag are captured by value, since the callback may run after this
        // method has returned.
        set_tunnel_network_settings(settings, [completion, twice](std::optional<NEError> error) {
            completion(error);
            if (twice) {
                completion(error);
            }
        });
    }

    void stop_tunnel(NEProviderStopReason reason, StopCompletion completion) override {
        (void)reason;
        if (option(options_, "stop", "complete") == "never") {
            held_stop_ = completion;
            return;
        }
        completion();
    }

    void handle_app_message(const Data &message, AppMessageCompletion completion) override {
        // Parsing without exceptions turns bad JSON into a discarded value, which is no object.
        // The action is then empty, matches no branch and the message goes unanswered, as does an
        // unknown action.
        const Json m = Json::parse(message.begin(), message.end(), nullptr, false);
        const std::string action =
            m.is_object() && m.contains("action") && m["action"].is_string() ? m["action"] : "";
        if (action == "echo") {
            completion(message);
        } else if (action == "large") {
            // A reply of the given size, as large as a log file's.
            const size_t size =
                m.contains("size") && m["size"].is_number_unsigned() ? m["size"].get<size_t>() : 0;
            // A missing, negative or fractional size counts as 0 and gives an empty reply.
            completion(Data(size, 'l'));
        } else if (action == "nil") {
            completion(std::nullopt);
        } else if (action == "empty") {
            completion(Data{});
        } else if (action == "never") {
            // Dropped unanswered.
        } else if (action == "twice") {
            completion(text_data("first"));
            completion(text_data("second"));
        } else if (action == "options") {
            completion(text_data(value_to_json(Value(options_)).value_or("")));
        } else if (action == "protocol") {
            auto p = protocol_configuration();
            completion(text_data(p->server_address + "|" + p->username));
        } else if (action == "packets") {
            completion(text_data(std::to_string(packets_.load())));
        } else if (action == "echoed") {
            completion(text_data(std::to_string(echoed_.load())));
        } else if (action == "reapply" || action == "bad-settings") {
            std::optional<NEPacketTunnelNetworkSettings> s = build_settings();
            if (action == "bad-settings") {
                s->dns_settings =
                    NEDNSSettings({"198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"});
            }
            // The answer is sent from the callback, so it carries the outcome of applying the
            // settings and not just that they were handed over.
            set_tunnel_network_settings(s, [completion](std::optional<NEError> error) {
                completion(text_data(error ? describe(*error) : "ok"));
            });
        } else if (action == "clear") {
            set_tunnel_network_settings(std::nullopt, [completion](std::optional<NEError> error) {
                completion(text_data(error ? describe(*error) : "ok"));
            });
        } else if (action == "cancel") {
            cancel_tunnel_with_error(NEError::vpn(NEVPNError::kConnectionFailed, "gateway lost"));
            completion(text_data("cancelled"));
        } else if (action == "reassert" || action == "assert") {
            // Both actions share this branch: "reassert" sets the flag and "assert" clears it.
            set_reasserting(action == "reassert");
            completion(text_data("ok"));
        } else if (action == "uid") {
            completion(text_data(std::to_string(::getuid())));
        } else if (action == "pid") {
            completion(text_data(std::to_string(::getpid())));
        } else if (action == "dial") {
            // A missing "to" becomes empty text, which dial reports as a bad address.
            completion(text_data(dial(m.value("to", ""), m.value("port", 0))));
        } else if (action == "dialed") {
            completion(text_data(dialed()));
        }
    }

private:
    // Reads only the stored start options, so a later "reapply" builds the same settings as the
    // start did.
    std::optional<NEPacketTunnelNetworkSettings> build_settings() const {
        const std::string remote = option(options_, "remote");
        if (remote.empty()) {
            return std::nullopt;
        }
        NEPacketTunnelNetworkSettings s(remote);
        NEIPv4Settings v4({option(options_, "address")}, {option(options_, "mask")});
        for (const std::string &r : split(option(options_, "routes"), ',')) {
            if (r == "default") {
                v4.included_routes.push_back(NEIPv4Route::default_route());
            } else if (const size_t slash = r.find('/'); slash != std::string::npos) {
                v4.included_routes.emplace_back(r.substr(0, slash), r.substr(slash + 1));
            }
        }
        s.ipv4_settings = std::move(v4);
        if (const std::string dns = option(options_, "dns"); !dns.empty()) {
            NEDNSSettings d(split(dns, ','));
            d.match_domains = std::vector<std::string>{""};
            d.search_domains = split(option(options_, "search"), ',');
            s.dns_settings = std::move(d);
        }
        if (const std::string mtu = option(options_, "mtu"); !mtu.empty()) {
            s.mtu = std::stoi(mtu);
        }
        return s;
    }

    // A TCP connection of the extension's own to to:port, kept open: its
    // local address as "a.b.c.d:port", or what failed.
    std::string dial(const std::string &to, int port) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        // Only a dotted IPv4 address passes; host names are not looked up.
        if (::inet_pton(AF_INET, to.c_str(), &peer.sin_addr) != 1) {
            return "error: bad address " + to;
        }
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        socklen_t size = sizeof local;
        // The send timeout has to be set before connect, because on Linux it also bounds the wait
        // for the connection. Each call runs only if those before it succeeded, so errno belongs
        // to the one that failed.
        if (!fd ||
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kDialBound, sizeof kDialBound) != 0 ||
            ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&peer), sizeof peer) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &size) != 0) {
            return std::string("error: ") + std::strerror(errno);
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        // Locked only after the connection stands, so a dial that waits up to 30 seconds does not
        // block a "dialed" message.
        std::lock_guard<std::mutex> lock(dialed_mutex_);
        dialed_.push_back({std::move(fd), ""});
        return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
    }

    // A line for each connection dial made, in order: "open" while it is
    // established, else "ended: " and the error that ended it.
    std::string dialed() {
        std::lock_guard<std::mutex> lock(dialed_mutex_);
        std::string out;
        for (Dialed &d : dialed_) {
            tcp_info info{};
            socklen_t size = sizeof info;
            // Any other state counts as ended, such as the one after the peer has closed its side
            // while this end is still open.
            const bool open = ::getsockopt(d.fd.get(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                              info.tcpi_state == TCP_ESTABLISHED;
            if (!open && d.ended.empty()) {
                // The error is read once: the kernel clears it then.
                int error = 0;
                // getsockopt wrote the length of the TCP information into size, so it must be set
                // again for the int.
                size = sizeof error;
                ::getsockopt(d.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
                // Kept for later calls, which repeat this text. A connection closed without an
                // error leaves 0, and the line then carries strerror's text for 0.
                d.ended = std::string("ended: ") + std::strerror(error);
            }
            out += (open ? std::string("open") : d.ended) + "\n";
        }
        return out;
    }

    // One read delivers one batch, so the handler ends by asking for the next; without that call
    // the echo would stop after the first batch. The handler holds this, so the provider must
    // outlive a pending read.
    void read_loop() {
        packet_flow().read_packets([this](std::vector<Data> packets, std::vector<int> protocols) {
            std::vector<Data> replies;
            for (size_t i = 0; i < packets.size(); ++i) {
                // Counted before the family check, so IPv6 packets raise this count but never the
                // echoed one.
                ++packets_;
                if (protocols[i] != AF_INET) {
                    continue;
                }
                if (std::optional<Data> reply = icmp_echo_reply(packets[i])) {
                    replies.push_back(std::move(*reply));
                    ++echoed_;
                }
            }
            if (!replies.empty()) {
                packet_flow().write_packets(replies, std::vector<int>(replies.size(), AF_INET));
            }
            read_loop();
        });
    }

    Dictionary options_;
    std::atomic<int> packets_{0};
    std::atomic<int> echoed_{0};
    StartCompletion held_start_;
    StopCompletion held_stop_;
    // The text stays empty until a check first finds the connection ended.
    struct Dialed {
        UniqueFd fd;
        std::string ended;
    };
    std::mutex dialed_mutex_;
    std::vector<Dialed> dialed_;
};

}  // namespace

std::optional<Data> icmp_echo_reply(const Data &packet) {
    ByteReader r(packet.data(), packet.size());
    uint8_t version_ihl = 0;
    if (!r.read_u8(version_ihl) || (version_ihl >> 4) != 4) {
        return std::nullopt;
    }
    // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
    const size_t header = static_cast<size_t>(version_ihl & 0x0f) * 4;
    uint8_t tos = 0;
    uint16_t total = 0;
    uint16_t ident = 0;
    uint16_t fragment = 0;
    uint8_t ttl = 0;
    uint8_t protocol = 0;
    // The fields are read in wire order just to reach the protocol. The total length must equal
    // the packet's size and leave 8 bytes for the ICMP header: with a 20-byte header, 27 bytes are
    // refused and 28 pass. This also keeps the subtraction and the writes below in bounds.
    if (header < kIpv4HeaderMin || !r.read_u8(tos) || !r.read_u16be(total) ||
        !r.read_u16be(ident) || !r.read_u16be(fragment) || !r.read_u8(ttl) ||
        !r.read_u8(protocol) || total != packet.size() || total < header + 8 ||
        protocol != kProtocolIcmp) {
        return std::nullopt;
    }
    ByteReader rest(packet.data() + header, packet.size() - header);
    uint8_t type = 0;
    if (!rest.read_u8(type) || type != kIcmpEchoRequest) {
        return std::nullopt;
    }
    // Starting from a copy returns the identifier, sequence number and data unchanged, by which
    // the sender matches the reply to its request.
    Data reply = packet;
    // Swap the addresses (bytes 12..15 and 16..19).
    for (size_t i = 0; i < 4; ++i) {
        std::swap(reply[12 + i], reply[16 + i]);
    }
    // The checksum field lies within the bytes summed, so it must be zero while the sum is taken.
    reply[10] = reply[11] = 0;
    const uint16_t ip_sum = internet_checksum(reply.data(), header);
    reply[10] = static_cast<uint8_t>(ip_sum >> 8);
    reply[11] = static_cast<uint8_t>(ip_sum);
    // The type is changed before the ICMP sum, which covers it and everything up to the packet's
    // end.
    reply[header] = kIcmpEchoReply;
    reply[header + 2] = reply[header + 3] = 0;
    const uint16_t icmp_sum = internet_checksum(reply.data() + header, reply.size() - header);
    reply[header + 2] = static_cast<uint8_t>(icmp_sum >> 8);
    reply[header + 3] = static_cast<uint8_t>(icmp_sum);
    return reply;
}

std::unique_ptr<NEPacketTunnelProvider> make_test_provider() {
    return std::make_unique<TestProvider>();
}

}  // namespace pelk::ios::test
