/*
 * Cuts tunnel frames out of received bytes, checks what they ask for and builds the gateway's
 * replies. Stream bytes enter through feed() and leave frame by frame through next(), while
 * parse_frame() takes a buffer that must hold exactly one frame; both read the header with
 * read_head() and apply the same tests to marks and length. classify_request() then judges a frame
 * by its command type and payload. The reply encoders lay out a payload and leave the header to
 * encode_frame(). Refusals come back as nullopt or kBad with a text in `error`, and the only state
 * kept between calls is the assembler's buffer and its read offset.
 */
#include "tools/gateway/lib/tunnel_wire.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/bytes/byte_io.h"

namespace pelk::gw {
namespace {

// Buffered bytes before the assembler moves its window back to the start.
constexpr size_t kCompactAt = 4 * kMaxFrameSize;

// Header fields with the verdict on them. A read that comes up short also leaves marks_ok false,
// so the fields count only when it is true.
struct HeadCheck {
    NemHead head;
    bool marks_ok = false;
};

// Reads the 16 header bytes; the caller has checked that they are there.
HeadCheck read_head(std::span<const uint8_t> data) {
    ByteReader r(data);
    std::array<uint8_t, 4> m1{};
    std::array<uint8_t, 4> m2{};
    HeadCheck c;
    // The reads follow the wire order, 4 + 4 + 4 + 2 + 2 = 16 bytes, and must not be rearranged.
    // The marks are compared last, after the whole header has been consumed.
    c.marks_ok = r.read_bytes(m1.data(), m1.size()) && r.read_bytes(m2.data(), m2.size()) &&
                 r.read_u32be(c.head.session_id) && r.read_u16be(c.head.cmd_type) &&
                 r.read_u16be(c.head.length) && m1 == kNemMark1 && m2 == kNemMark2;
    return c;
}

// Hex of the first 8 bytes at most, for error texts. Each byte adds two digits, so the limit of 16
// is met exactly; shorter input gives shorter text.
std::string marks_text(std::span<const uint8_t> data) {
    static const char kHex[] = "0123456789abcdef";
    ByteReader r(data);
    std::string out;
    uint8_t b = 0;
    while (out.size() < 16 && r.read_u8(b)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Writes `error` only on a mismatch: a keepalive with 3 payload bytes gives "keepalive request
// length 3 != 0".
bool fixed_length(const Frame &f, size_t want, std::string &error) {
    if (f.payload.size() != want) {
        error = std::string(command_name(f.cmd_type)) + " request length " +
                std::to_string(f.payload.size()) + " != " + std::to_string(want);
        return false;
    }
    return true;
}

}  // namespace

// Returns string literals, so the pointer stays valid and is never null, also for a number that
// has no name here.
const char *command_name(uint16_t cmd_type) {
    switch (cmd_type) {
        case kCmdData:
            return "data";
        case kCmdNetCfg:
            return "vip";
        case kCmdQuit:
            return "quit";
        case kCmdDhcp:
            return "dhcp";
        case kCmdAcl:
            return "acl";
        case kCmdKeepalive:
            return "keepalive";
        case kCmdKickOut:
            return "kick_out";
        case kCmdIpUnavailable:
            return "ip_unavailable";
        case kCmdUdpKey:
            return "udp_key";
        case kCmdUdpDetect:
            return "udp_detect";
        case kCmdUdpDetectReply:
            return "udp_detect_reply";
        case kCmdSwitchToTls:
            return "switch_to_tls";
        case kCmdUdpPort:
            return "udp_port";
        case kCmdFirstConnect:
            return "first_connect";
        default:
            return "unknown";
    }
}

// Looks at the type alone, not the payload. The list matches the cases of classify_request(), so a
// new client command has to be added to both.
bool is_client_command(uint16_t cmd_type) {
    switch (cmd_type) {
        case kCmdData:
        case kCmdNetCfg:
        case kCmdQuit:
        case kCmdAcl:
        case kCmdKeepalive:
        case kCmdUdpKey:
        case kCmdSwitchToTls:
        case kCmdUdpPort:
            return true;
        default:
            return false;
    }
}

std::optional<Frame> parse_frame(std::span<const uint8_t> data, std::string &error) {
    if (data.size() < kNemHeadSize) {
        error = "frame " + std::to_string(data.size()) + " < " + std::to_string(kNemHeadSize);
        return std::nullopt;
    }
    HeadCheck c = read_head(data.first(kNemHeadSize));
    if (!c.marks_ok) {
        error = "wrong marks " + marks_text(data);
        return std::nullopt;
    }
    // The 16-bit field can claim up to 65535 bytes, well past the 16368 that fit in a frame.
    if (c.head.length > kMaxFramePayload) {
        error = "payload length " + std::to_string(c.head.length) + " > " +
                std::to_string(kMaxFramePayload);
        return std::nullopt;
    }
    // Missing and surplus bytes are both refused: a header with length 4 needs 20 bytes in all, so
    // 19 or 21 fail.
    if (data.size() != kNemHeadSize + c.head.length) {
        error = "frame " + std::to_string(data.size()) +
                " != " + std::to_string(kNemHeadSize + c.head.length);
        return std::nullopt;
    }
    Frame f;
    f.session_id = c.head.session_id;
    f.cmd_type = c.head.cmd_type;
    f.payload.assign(data.begin() + kNemHeadSize, data.end());
    return f;
}

std::optional<ClientRequest> classify_request(const Frame &f, std::string &error) {
    switch (f.cmd_type) {
        case kCmdData:
            if (f.payload.empty()) {
                error = "data frame without a packet";
                return std::nullopt;
            }
            return ClientRequest::kData;
        case kCmdNetCfg:
            return fixed_length(f, 0, error) ? std::optional(ClientRequest::kNetCfg) : std::nullopt;
        case kCmdQuit:
            return fixed_length(f, 0, error) ? std::optional(ClientRequest::kQuit) : std::nullopt;
        case kCmdAcl:
            if (!fixed_length(f, kAclRequestPayload, error)) {
                return std::nullopt;
            }
            // The length was checked first, so this looks at exactly kAclRequestPayload bytes.
            if (std::any_of(f.payload.begin(), f.payload.end(), [](uint8_t b) { return b != 0; })) {
                error = "acl request payload not zero";
                return std::nullopt;
            }
            return ClientRequest::kAcl;
        case kCmdKeepalive:
            return fixed_length(f, 0, error) ? std::optional(ClientRequest::kKeepalive)
                                             : std::nullopt;
        case kCmdUdpKey: {
            // A UDP-mode client sends the word 4; the request's encoder
            // sends no payload in any other mode.
            if (f.payload.empty()) {
                return ClientRequest::kUdpKey;
            }
            ByteReader r(f.payload);
            uint32_t word = 0;
            // The size is tested before the read, so only four-byte payloads are decoded: 00 00 00
            // 04 passes, the word 3 or a fifth byte does not.
            if (f.payload.size() != kUdpKeyRequestPayload || !r.read_u32be(word) ||
                word != kUdpKeyRequestWord) {
                error = "udp_key request payload of " + std::to_string(f.payload.size()) +
                        " bytes is not the word 4";
                return std::nullopt;
            }
            return ClientRequest::kUdpKey;
        }
        case kCmdSwitchToTls:
            return fixed_length(f, 0, error) ? std::optional(ClientRequest::kSwitchToTls)
                                             : std::nullopt;
        case kCmdUdpPort:
            return fixed_length(f, 0, error) ? std::optional(ClientRequest::kUdpPort)
                                             : std::nullopt;
        default:
            // 5, 8, 9 and 15 travel only towards the client, 14 only inside
            // the UDP tunnel, 29 only on a first-connect connection.
            error = "unknown command type " + std::to_string(f.cmd_type) + " (" +
                    command_name(f.cmd_type) + ")";
            return std::nullopt;
    }
}

void FrameAssembler::feed(std::span<const uint8_t> bytes) {
    // Consumed bytes are removed only when nothing unread would have to move, or once 65536 of
    // them have piled up. In between, start_ just advances, which spares moving the unread tail on
    // every read.
    if (start_ != 0 && (start_ == buf_.size() || start_ >= kCompactAt)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// One feed() may complete several frames, so call this until it returns something other than
// kFrame. `out` is written only with kFrame and `error` only with kBad.
FrameAssembler::Next FrameAssembler::next(Frame &out, std::string &error) {
    std::span<const uint8_t> rest(buf_.data() + start_, buf_.size() - start_);
    if (rest.size() < kNemHeadSize) {
        // A partial header is judged by its marks as far as they came.
        static constexpr std::array<uint8_t, 8> kMarks = {kNemMark1[0], kNemMark1[1], kNemMark1[2],
                                                          kNemMark1[3], kNemMark2[0], kNemMark2[1],
                                                          kNemMark2[2], kNemMark2[3]};
        // With 3 bytes buffered 3 are compared, with 12 only the 8 mark bytes. An empty buffer
        // compares equal and so asks for more.
        size_t n = std::min(rest.size(), kMarks.size());
        if (std::equal(rest.begin(), rest.begin() + static_cast<long>(n), kMarks.begin())) {
            return Next::kNeedMore;
        }
        error = "wrong marks " + marks_text(rest);
        buf_.clear();
        start_ = 0;
        return Next::kBad;
    }
    HeadCheck c = read_head(rest.first(kNemHeadSize));
    // The length is looked at only behind good marks. Its limit also bounds the wait below: no
    // frame can ask for more than 16384 buffered bytes.
    if (!c.marks_ok || c.head.length > kMaxFramePayload) {
        error = !c.marks_ok ? "wrong marks " + marks_text(rest)
                            : "payload length " + std::to_string(c.head.length) + " > " +
                                  std::to_string(kMaxFramePayload);
        // `rest` is a view into buf_, so the text has to be finished before the buffer is cleared.
        error += ", " + std::to_string(rest.size()) + " buffered bytes dropped";
        buf_.clear();
        start_ = 0;
        return Next::kBad;
    }
    size_t whole = kNemHeadSize + c.head.length;
    if (rest.size() < whole) {
        return Next::kNeedMore;
    }
    out.session_id = c.head.session_id;
    out.cmd_type = c.head.cmd_type;
    // The payload is copied, so the frame stays valid when a later feed() moves or reallocates the
    // buffer.
    out.payload.assign(rest.begin() + kNemHeadSize, rest.begin() + static_cast<long>(whole));
    start_ += whole;
    return Next::kFrame;
}

std::vector<uint8_t> encode_frame(uint32_t session_id, uint16_t cmd_type,
                                  std::span<const uint8_t> payload) {
    ByteWriter w;
    w.bytes(kNemMark1.data(), kNemMark1.size());
    w.bytes(kNemMark2.data(), kNemMark2.size());
    w.u32be(session_id);
    w.u16be(cmd_type);
    // The field holds 16 bits and the size is not checked here: callers must keep payloads within
    // kMaxFramePayload. The largest network configuration, 188 + 64 * 12 = 956 bytes, is far below
    // it.
    w.u16be(static_cast<uint16_t>(payload.size()));
    w.bytes(payload);
    return w.take();
}

std::vector<uint8_t> encode_acl_reply(uint32_t session_id) {
    return encode_frame(session_id, kCmdAcl);
}

std::vector<uint8_t> encode_netcfg_reply(uint32_t session_id, const NetCfgReply &r) {
    // Routes past the limit are left out silently. The count word and the loop both use this
    // number, so they agree.
    size_t rows = std::min(r.routes.size(), kMaxRoutes);
    ByteWriter w;
    w.u32be(r.address);                    // word 0
    w.u32be(r.mask);                       // word 1
    w.u32be(r.dhcp_flag);                  // word 2
    w.u32be(r.xid);                        // word 3
    w.u32be(r.relay);                      // word 4
    w.u32be(r.route_type);                 // word 5
    // Six words are written so far, so this adds 160 - 24 = 136 bytes. The subtraction is
    // unsigned: fields added above must not pass the offset.
    w.zeros(kNetCfgDnsOffset - w.size());  // words 6 to 39: not read by the client
    for (uint32_t dns : r.dns) {
        w.u32be(dns);  // words 40 to 42
    }
    w.zeros(kNetCfgRouteCountOffset - w.size());  // words 43 to 45
    w.u32be(static_cast<uint32_t>(rows));         // word 46
    // Each row takes 12 bytes with its last word zero; two routes make a payload of 188 + 24 = 212
    // bytes.
    for (size_t i = 0; i < rows; ++i) {
        w.u32be(r.routes[i].destination);
        w.u32be(r.routes[i].mask);
        w.u32be(0);
    }
    return encode_frame(session_id, kCmdNetCfg, w.data());
}

// The span's fixed extent makes the key's size part of the type, so the payload is 4 + 16 = 20
// bytes. The key goes out byte for byte, with no change of order.
std::vector<uint8_t> encode_udp_key_reply(uint32_t session_id, uint32_t trans_mode,
                                          std::span<const uint8_t, kUdpKeySize> key) {
    ByteWriter w;
    w.u32be(trans_mode);
    w.bytes(key.data(), key.size());
    return encode_frame(session_id, kCmdUdpKey, w.data());
}

// `port` is a host-order value: 4500 leaves as the bytes 11 94.
std::vector<uint8_t> encode_udp_port_reply(uint32_t session_id, uint16_t port) {
    ByteWriter w;
    w.u16be(port);
    return encode_frame(session_id, kCmdUdpPort, w.data());
}

std::optional<uint32_t> ipv4_from_text(const std::string &dotted) {
    in_addr a{};
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) {
        return std::nullopt;
    }
    return ntohl(a.s_addr);
}

// The inverse of ipv4_from_text(). INET_ADDRSTRLEN has room for the longest address and its
// terminator, and the result is copied out of the local buffer on return.
std::string ipv4_text(uint32_t address) {
    in_addr a{htonl(address)};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace pelk::gw
