// Binary messages of the gateway: the NEM header with the first connect, the
// binary login record, and the host identity packet. Parsers read through
// pelk::ByteReader and check sizes first; encoders build with pelk::ByteWriter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelk::gw {

// NEM header: two marks, session id, command type, length of what follows.
inline constexpr std::array<uint8_t, 4> kNemMark1 = {0xFE, 0xFC, 0xEF, 0xBE};
inline constexpr std::array<uint8_t, 4> kNemMark2 = {0xC1, 0x92, 0xA4, 0xD6};
inline constexpr size_t kNemHeadSize = 16;
inline constexpr uint16_t kCmdFirstConnect = 29;
inline constexpr uint32_t kFirstConnectSessionId = 0xFFFFFFFF;

// First connect request payload: OS type, domain name, a 16-bit 1, two zeros.
inline constexpr size_t kOsTypeSize = 64;
inline constexpr size_t kDomainNameSize = 256;
inline constexpr size_t kFirstConnectPayloadSize = kOsTypeSize + kDomainNameSize + 4;  // 324

// First connect reply body.
inline constexpr size_t kFirstConnectShortBody = 520;
inline constexpr size_t kFirstConnectLongBody = 776;
inline constexpr size_t kLinkCount = 4;
inline constexpr size_t kCertFilterOffset = 52;
inline constexpr size_t kCertFilterSize = 468;
inline constexpr size_t kCertTimeSize = 32;
inline constexpr size_t kCertIssuerSize = 132;
inline constexpr size_t kCertIssuerCount = 3;
inline constexpr size_t kClientNameSize = 256;

// Binary login reply: a mark, then the 1020-byte user record image.
inline constexpr uint32_t kLoginRecordMark = 0xF0F0F0F0;
inline constexpr size_t kLoginImageSize = 1020;
inline constexpr size_t kLoginRecordSize = 4 + kLoginImageSize;
inline constexpr size_t kSessionTextOffset = 84;
inline constexpr size_t kSessionTextSize = 64;

// Host identity packet and its answer share the same eight leading marks.
inline constexpr std::array<uint8_t, 8> kHostIdMarks = {0x34, 0x56, 0xDB, 0xCA,
                                                        0xAB, 0xCD, 0x34, 0x56};
inline constexpr size_t kHostIdPacketSize = 52;
inline constexpr size_t kHostIdFieldSize = 16;
inline constexpr uint16_t kHostIdSubmit = 1;
inline constexpr uint16_t kHostIdVerify = 2;

struct NemHead {
    uint32_t session_id = 0;
    uint16_t cmd_type = 0;
    uint16_t length = 0;
};

struct FirstConnectRequest {
    std::string os_type;
    std::string domain_name;
    uint16_t trailer = 0;
};

struct LinkEntry {
    uint32_t address = 0;  // a.b.c.d as the 32-bit value whose wire bytes are a b c d
    uint32_t port = 0;
};

struct CertFilter {
    std::string start_time;
    std::string end_time;
    std::array<std::string, kCertIssuerCount> issuers;
    uint32_t reserved = 0;
    uint32_t key_usage = 0;
};

struct FirstConnectReply {
    uint32_t auth_type = 0;
    uint32_t verification = 0;
    uint32_t link_backup = 0;
    std::array<LinkEntry, kLinkCount> links{};
    uint32_t version_ms = 0;
    uint32_t version_ls = 0;
    CertFilter cert_filter;
    bool long_body = true;
    std::string client_name;
};

// How a reply is bent on purpose for tests of the client's error paths.
struct ReplyShape {
    bool wrong_marks = false;
    std::optional<uint16_t> cmd_type;     // header type other than 29
    std::optional<uint16_t> body_length;  // body cut or zero-padded to this length
};

struct LoginRecord {
    int32_t result = 0;
    uint32_t vtid = 0;
    uint32_t random_id = 0;
    uint32_t version_ms = 0;
    uint32_t version_ls = 0;
    uint32_t gateway_host_id_status = 0;
    uint32_t user_host_id_status = 0;
    uint32_t host_check_status = 0;
    uint32_t cache_clean_status = 0;
    uint32_t user_id = 0;
    uint16_t pw_alarm_notice = 0;
    uint16_t pw_alarm_time = 0;
    uint16_t pw_change_allowed = 0;
    uint16_t refused = 0;
    uint32_t policy_minlen = 0;
    uint32_t policy_maxlen = 0;
    uint32_t policy_complexity = 0;
    uint32_t policy_namediff = 0;
    uint8_t tunnel_flag = 0;
    std::string session_text;
};

struct HostIdPacket {
    uint32_t result_word = 0;  // big-endian copy at 8
    uint16_t kind = 0;
    uint32_t result_word_le = 0;  // little-endian copy at 16
    std::array<uint8_t, kHostIdFieldSize> host_id{};
    std::string host_name;  // up to 16 bytes, may fill the field without a terminator
};

// Parsers give std::nullopt and a reason for anything but a well-formed message.
std::optional<NemHead> parse_nem_head(std::span<const uint8_t> data, std::string &error);
std::optional<FirstConnectRequest> parse_first_connect_payload(std::span<const uint8_t> data,
                                                               std::string &error);
std::optional<HostIdPacket> parse_host_id_packet(std::span<const uint8_t> data, std::string &error);

std::vector<uint8_t> encode_nem_head(const NemHead &head, bool wrong_marks = false);
std::vector<uint8_t> encode_first_connect_request(const FirstConnectRequest &req);
std::vector<uint8_t> encode_first_connect_body(const FirstConnectReply &reply);
std::vector<uint8_t> encode_first_connect_reply(const FirstConnectReply &reply,
                                                const ReplyShape &shape = {});
std::vector<uint8_t> encode_login_record(const LoginRecord &rec, bool wrong_mark = false);
std::vector<uint8_t> encode_host_id_packet(const HostIdPacket &packet);
std::vector<uint8_t> encode_host_id_answer(uint16_t code, uint32_t result_word,
                                           bool wrong_marks = false);

// "a.b.c.d" to the link word (wire bytes a b c d); nullopt for anything else.
std::optional<uint32_t> link_word_from_text(const std::string &dotted);

}  // namespace pelk::gw
