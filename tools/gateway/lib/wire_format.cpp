/*
 * Converts the gateway's binary messages between bytes and structs. The parsers compare the input
 * with the exact message size first, then read the fields in wire order, and check marks and fixed
 * values before handing a struct back, so the error text names the first check that failed. The
 * encoders append fields in the same order, big-endian except for one word of the host identity
 * packet. First connect messages are put together in two steps, a body and a header that states
 * its length. Nothing is kept between calls.
 */
#include "tools/gateway/lib/wire_format.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_io.h"

namespace pelk::gw {
namespace {

// Writes text into a fixed field, cut to the field and zero-filled.
void fixed_text(ByteWriter &w, const std::string &text, size_t field) {
    // The minimum also keeps field - n from wrapping below zero. "abc" in a 64-byte field gives 3
    // bytes and 61 zeros; a text as long as the field fills it with no terminator, so callers that
    // need one cut the text first.
    size_t n = std::min(text.size(), field);
    w.bytes(text.data(), n);
    w.zeros(field - n);
}

// Text of a fixed field up to its first zero byte.
std::string field_text(std::span<const uint8_t> field) {
    // Without a zero byte, find gives the end and the whole field becomes the text.
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

// Lowest byte first: 0x01020304 goes out as 04 03 02 01.
void u32le(ByteWriter &w, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        w.u8(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// False stands for too few bytes as well as for differing ones, so the caller has one error for
// both.
template <size_t N>
bool read_marks(ByteReader &r, const std::array<uint8_t, N> &marks) {
    std::array<uint8_t, N> got{};
    if (!r.read_bytes(got.data(), N)) {
        return false;
    }
    return got == marks;
}

}  // namespace

// Takes the 16 header bytes alone, without the payload. Session id, command type and length come
// back unchecked; the caller has to compare them with what it expects and with what follows.
std::optional<NemHead> parse_nem_head(std::span<const uint8_t> data, std::string &error) {
    if (data.size() != kNemHeadSize) {
        error =
            "header size " + std::to_string(data.size()) + " != " + std::to_string(kNemHeadSize);
        return std::nullopt;
    }
    ByteReader r(data);
    std::array<uint8_t, 4> m1{};
    std::array<uint8_t, 4> m2{};
    NemHead head;
    // The fields add up to the checked size, 4 + 4 + 4 + 2 + 2 = 16, and the || chain reads them
    // strictly left to right, which is the wire order.
    if (!r.read_bytes(m1.data(), 4) || !r.read_bytes(m2.data(), 4) ||
        !r.read_u32be(head.session_id) || !r.read_u16be(head.cmd_type) ||
        !r.read_u16be(head.length)) {
        error = "short header";
        return std::nullopt;
    }
    if (m1 != kNemMark1 || m2 != kNemMark2) {
        error = "wrong header marks";
        return std::nullopt;
    }
    return head;
}

std::optional<FirstConnectRequest> parse_first_connect_payload(std::span<const uint8_t> data,
                                                               std::string &error) {
    if (data.size() != kFirstConnectPayloadSize) {
        error = "first connect payload " + std::to_string(data.size()) +
                " != " + std::to_string(kFirstConnectPayloadSize);
        return std::nullopt;
    }
    ByteReader r(data);
    std::span<const uint8_t> os;
    std::span<const uint8_t> domain;
    FirstConnectRequest req;
    uint16_t zero = 0;
    // The two spans hold no copy of their bytes, so the strings are made from them before
    // returning. The final empty() ties the fields to the size constant: 64 + 256 + 2 + 2 = 324.
    if (!r.read_span(kOsTypeSize, os) || !r.read_span(kDomainNameSize, domain) ||
        !r.read_u16be(req.trailer) || !r.read_u16be(zero) || !r.empty()) {
        error = "short first connect payload";
        return std::nullopt;
    }
    // Both texts must be terminated inside their fields, or a reader of the
    // request would run past them.
    if (std::find(os.begin(), os.end(), uint8_t{0}) == os.end() ||
        std::find(domain.begin(), domain.end(), uint8_t{0}) == domain.end()) {
        error = "unterminated text field";
        return std::nullopt;
    }
    // A request that parses therefore has a trailer of 1.
    if (req.trailer != 1 || zero != 0) {
        error = "trailer " + std::to_string(req.trailer) + "/" + std::to_string(zero) + " != 1/0";
        return std::nullopt;
    }
    req.os_type = field_text(os);
    req.domain_name = field_text(domain);
    return req;
}

// The fields are 8 mark bytes, a 4-byte word, 2 bytes of kind, 2 of padding, the word again in 4
// bytes, then id and name of 16 each: 52 in all.
std::optional<HostIdPacket> parse_host_id_packet(std::span<const uint8_t> data,
                                                 std::string &error) {
    if (data.size() != kHostIdPacketSize) {
        error = "host identity packet " + std::to_string(data.size()) +
                " != " + std::to_string(kHostIdPacketSize);
        return std::nullopt;
    }
    ByteReader r(data);
    if (!read_marks(r, kHostIdMarks)) {
        error = "wrong host identity marks";
        return std::nullopt;
    }
    HostIdPacket p;
    uint16_t pad = 0;
    std::span<const uint8_t> name;
    // The padding is read just to step over it; its value is not checked.
    if (!r.read_u32be(p.result_word) || !r.read_u16be(p.kind) || !r.read_u16be(pad) ||
        !r.read_u32le(p.result_word_le) || !r.read_bytes(p.host_id.data(), kHostIdFieldSize) ||
        !r.read_span(kHostIdFieldSize, name) || !r.empty()) {
        error = "short host identity packet";
        return std::nullopt;
    }
    if (p.kind != kHostIdSubmit && p.kind != kHostIdVerify) {
        error = "host identity kind " + std::to_string(p.kind);
        return std::nullopt;
    }
    // The same number is sent in both byte orders, 5 as 00 00 00 05 and then as 05 00 00 00. Each
    // copy was read in its own order, so the values compare directly.
    if (p.result_word != p.result_word_le) {
        error = "host identity result words differ";
        return std::nullopt;
    }
    // Unlike the first connect texts, a name that fills all 16 bytes without a terminator is
    // accepted and kept whole.
    p.host_name = field_text(name);
    return p;
}

std::vector<uint8_t> encode_nem_head(const NemHead &head, bool wrong_marks) {
    ByteWriter w;
    if (wrong_marks) {
        // Every mark byte flipped: no valid header can be mistaken for it.
        for (uint8_t b : kNemMark1) {
            // The ~ works on an int, so the cast cuts the result back to one byte: 0xFE becomes
            // 0x01.
            w.u8(static_cast<uint8_t>(~b));
        }
        for (uint8_t b : kNemMark2) {
            w.u8(static_cast<uint8_t>(~b));
        }
    } else {
        w.bytes(kNemMark1.data(), kNemMark1.size());
        w.bytes(kNemMark2.data(), kNemMark2.size());
    }
    w.u32be(head.session_id);
    w.u16be(head.cmd_type);
    w.u16be(head.length);
    return w.take();
}

std::vector<uint8_t> encode_first_connect_request(const FirstConnectRequest &req) {
    // The length can be a constant because fixed_text writes full fields whatever the texts hold.
    std::vector<uint8_t> out = encode_nem_head({kFirstConnectSessionId, kCmdFirstConnect,
                                                static_cast<uint16_t>(kFirstConnectPayloadSize)});
    ByteWriter w;
    // For parse_first_connect_payload to accept the result, the texts may have at most 63 and 255
    // bytes, which leaves room for a zero, and the trailer must be 1.
    fixed_text(w, req.os_type, kOsTypeSize);
    fixed_text(w, req.domain_name, kDomainNameSize);
    w.u16be(req.trailer);
    w.u16be(0);
    const auto &body = w.data();
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Three words, four links of 8 bytes and two version words put the certificate filter at 12 + 32 +
// 8 = 52. The filter takes 32 + 32 + 3 * 132 + 8 = 468, so the short body ends at 520 and the
// client name makes it 776.
std::vector<uint8_t> encode_first_connect_body(const FirstConnectReply &reply) {
    ByteWriter w;
    w.u32be(reply.auth_type);
    w.u32be(reply.verification);
    w.u32be(reply.link_backup);
    for (const LinkEntry &link : reply.links) {
        w.u32be(link.address);
        w.u32be(link.port);
    }
    w.u32be(reply.version_ms);
    w.u32be(reply.version_ls);
    const CertFilter &f = reply.cert_filter;
    fixed_text(w, f.start_time, kCertTimeSize);
    fixed_text(w, f.end_time, kCertTimeSize);
    for (const std::string &issuer : f.issuers) {
        fixed_text(w, issuer, kCertIssuerSize);
    }
    w.u32be(f.reserved);
    w.u32be(f.key_usage);
    if (reply.long_body) {
        // The client keeps at most 255 characters and a terminator.
        fixed_text(w, reply.client_name.substr(0, kClientNameSize - 1), kClientNameSize);
    }
    return w.take();
}

std::vector<uint8_t> encode_first_connect_reply(const FirstConnectReply &reply,
                                                const ReplyShape &shape) {
    std::vector<uint8_t> body = encode_first_connect_body(reply);
    // The resize comes before the header is built, so the header states the bent length: with 100
    // the body is cut to 100 bytes and the header says 100.
    if (shape.body_length) {
        body.resize(*shape.body_length, 0);
    }
    std::vector<uint8_t> out =
        encode_nem_head({kFirstConnectSessionId, shape.cmd_type.value_or(kCmdFirstConnect),
                         static_cast<uint16_t>(body.size())},
                        shape.wrong_marks);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The offsets beside the fields count from the end of the 4-byte mark, so w.size() is 4 more than
// the offset.
std::vector<uint8_t> encode_login_record(const LoginRecord &rec, bool wrong_mark) {
    ByteWriter w;
    w.u32be(wrong_mark ? ~kLoginRecordMark : kLoginRecordMark);
    // The cast keeps the bit pattern of a negative result: -1 goes out as FF FF FF FF.
    w.u32be(static_cast<uint32_t>(rec.result));  // 0
    w.u32be(rec.vtid);                           // 4
    w.u32be(rec.random_id);                      // 8
    w.u32be(rec.version_ms);                     // 12
    w.u32be(rec.version_ls);                     // 16
    w.u32be(rec.gateway_host_id_status);         // 20
    w.u32be(rec.user_host_id_status);            // 24
    w.u32be(rec.host_check_status);              // 28
    w.u32be(rec.cache_clean_status);             // 32
    // The zero runs hold later fields at their offsets. A field added inside a run must take its
    // bytes from that run, or everything behind it moves.
    w.zeros(4);                                  // 36
    w.u32be(rec.user_id);                        // 40
    w.u16be(rec.pw_alarm_notice);                // 44
    w.u16be(rec.pw_alarm_time);                  // 46
    w.u16be(rec.pw_change_allowed);              // 48
    w.u16be(rec.refused);                        // 50
    w.u32be(rec.policy_minlen);                  // 52
    w.u32be(rec.policy_maxlen);                  // 56
    w.zeros(8);                                  // 60
    w.u32be(rec.policy_complexity);              // 68
    w.zeros(4);                                  // 72
    w.u32be(rec.policy_namediff);                // 76
    w.zeros(2);                                  // 80
    w.u8(rec.tunnel_flag);                       // 82
    w.zeros(1);                                  // 83
    // The client keeps the session text as a terminated 64-byte string.
    fixed_text(w, rec.session_text.substr(0, kSessionTextSize - 1), kSessionTextSize);  // 84
    // By now 4 + 84 + 64 = 152 bytes are written, so 872 zeros complete the 1024. The fields must
    // never exceed the record size, or this subtraction wraps.
    w.zeros(kLoginRecordSize - w.size());
    return w.take();
}

// Writes the layout parse_host_id_packet reads, but checks nothing: the caller sets a valid kind
// and gives both result words the same value.
std::vector<uint8_t> encode_host_id_packet(const HostIdPacket &packet) {
    ByteWriter w;
    w.bytes(kHostIdMarks.data(), kHostIdMarks.size());
    w.u32be(packet.result_word);
    w.u16be(packet.kind);
    w.u16be(0);
    u32le(w, packet.result_word_le);
    w.bytes(packet.host_id.data(), packet.host_id.size());
    fixed_text(w, packet.host_name, kHostIdFieldSize);
    return w.take();
}

std::vector<uint8_t> encode_host_id_answer(uint16_t code, uint32_t result_word, bool wrong_marks) {
    // Same frame as the packet: marks, the login result word, then the code
    // where the packet has its kind.
    ByteWriter w;
    if (wrong_marks) {
        for (uint8_t b : kHostIdMarks) {
            w.u8(static_cast<uint8_t>(~b));
        }
    } else {
        w.bytes(kHostIdMarks.data(), kHostIdMarks.size());
    }
    w.u32be(result_word);
    w.u16be(code);
    // Marks, word and code take 14 bytes; 38 zeros bring the answer to the packet's 52.
    w.zeros(kHostIdPacketSize - w.size());
    return w.take();
}

std::optional<uint32_t> link_word_from_text(const std::string &dotted) {
    in_addr a{};
    // inet_pton wants all four decimal parts, so "10.0.0" or a host name gives nullopt.
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) {
        return std::nullopt;
    }
    return ntohl(a.s_addr);
}

}  // namespace pelk::gw
