// Tunnel frames on the TLS channel: the 16-byte header (two marks, session
// id, command type, payload length, all big-endian) and the payloads the
// gateway reads and writes. Parsers read through pelk::ByteReader; encoders
// build whole frames with pelk::ByteWriter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/gateway/lib/wire_format.h"

namespace pelk::gw {

// Command types of the header.
inline constexpr uint16_t kCmdData = 2;
inline constexpr uint16_t kCmdNetCfg = 3;
inline constexpr uint16_t kCmdQuit = 4;
inline constexpr uint16_t kCmdDhcp = 5;
inline constexpr uint16_t kCmdAcl = 6;
inline constexpr uint16_t kCmdKeepalive = 7;
inline constexpr uint16_t kCmdKickOut = 8;
inline constexpr uint16_t kCmdIpUnavailable = 9;
inline constexpr uint16_t kCmdUdpKey = 13;
inline constexpr uint16_t kCmdUdpDetect = 14;
inline constexpr uint16_t kCmdUdpDetectReply = 15;
inline constexpr uint16_t kCmdSwitchToTls = 16;
inline constexpr uint16_t kCmdUdpPort = 26;

// The client's receive buffer holds 16384 bytes and takes one read as one
// frame, so no frame either way may be larger.
inline constexpr size_t kMaxFrameSize = 16384;
inline constexpr size_t kMaxFramePayload = kMaxFrameSize - kNemHeadSize;  // 16368

inline constexpr size_t kAclRequestPayload = 4;  // four zero bytes
inline constexpr size_t kUdpKeyRequestPayload = 4;
inline constexpr uint32_t kUdpKeyRequestWord = 4;  // the word a UDP-mode client sends
inline constexpr uint32_t kTransModeUdp = 3;
inline constexpr size_t kUdpKeySize = 16;  // AES-128

// Network configuration reply: 47 words, then 12-byte route rows.
inline constexpr size_t kNetCfgFixedSize = 188;
inline constexpr size_t kNetCfgDnsOffset = 160;
inline constexpr size_t kNetCfgRouteCountOffset = 184;
inline constexpr size_t kNetCfgRouteRowSize = 12;
inline constexpr size_t kMaxRoutes = 64;
inline constexpr size_t kMaxDnsServers = 3;
inline constexpr uint32_t kDhcpFlagDhcp = 1;
inline constexpr uint32_t kDhcpFlagStatic = 2;
inline constexpr uint32_t kRouteTypeListed = 1;

struct Frame {
    uint32_t session_id = 0;
    uint16_t cmd_type = 0;
    std::vector<uint8_t> payload;
};

// What a client frame asks for, once its shape has been checked.
enum class ClientRequest {
    kData,
    kNetCfg,
    kQuit,
    kAcl,
    kKeepalive,
    kUdpKey,
    kSwitchToTls,
    kUdpPort,
};

// Route row and reply values; addresses are numeric IPv4 values in host
// order (198.18.0.1 is 0xC6120001) and leave as network-order bytes.
struct RouteRow {
    uint32_t destination = 0;
    uint32_t mask = 0;
};

struct NetCfgReply {
    uint32_t address = 0;  // word 0: the virtual address, or the DHCP server
    uint32_t mask = 0;
    uint32_t dhcp_flag = kDhcpFlagStatic;
    uint32_t xid = 0;
    uint32_t relay = 0;
    uint32_t route_type = 0;
    std::array<uint32_t, kMaxDnsServers> dns{};
    std::vector<RouteRow> routes;  // at most 64
};

// Exactly one frame: a good header whose length equals the bytes after it.
std::optional<Frame> parse_frame(std::span<const uint8_t> data, std::string &error);

// Checks a frame the client sent against its command type's fixed shape.
std::optional<ClientRequest> classify_request(const Frame &frame, std::string &error);

const char *command_name(uint16_t cmd_type);
// Command types a client sends on the tunnel's TLS connection.
bool is_client_command(uint16_t cmd_type);

// Cuts the TLS byte stream into frames by their length field. A header with
// wrong marks or a length beyond the frame limit cannot be trusted to say
// where the next frame starts: everything buffered is dropped, and the next
// read (the client writes each frame as one record) starts afresh.
class FrameAssembler {
public:
    enum class Next { kFrame, kNeedMore, kBad };

    void feed(std::span<const uint8_t> bytes);
    Next next(Frame &out, std::string &error);
    size_t buffered() const { return buf_.size() - start_; }

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
};

std::vector<uint8_t> encode_frame(uint32_t session_id, uint16_t cmd_type,
                                  std::span<const uint8_t> payload = {});
// Access-control reply: no rules, an empty payload.
std::vector<uint8_t> encode_acl_reply(uint32_t session_id);
std::vector<uint8_t> encode_netcfg_reply(uint32_t session_id, const NetCfgReply &reply);
std::vector<uint8_t> encode_udp_key_reply(uint32_t session_id, uint32_t trans_mode,
                                          std::span<const uint8_t, kUdpKeySize> key);
std::vector<uint8_t> encode_udp_port_reply(uint32_t session_id, uint16_t port);

// "a.b.c.d" as a host-order value; nullopt for anything else.
std::optional<uint32_t> ipv4_from_text(const std::string &dotted);
std::string ipv4_text(uint32_t address);

}  // namespace pelk::gw
