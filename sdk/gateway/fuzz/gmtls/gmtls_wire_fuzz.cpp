/*
 * Drives the record reader and the handshake body parsers with raw bytes. The first input byte
 * steers the run: records takes plain or protected mode from it, handshake_body the parser. Most
 * bodies that parse are built again and parsed a second time, so that parser and builder have to
 * agree with each other. Protected records are opened with the fixed keys of cipher_state, which
 * lets seeds sealed with the same state get past the MAC.
 */
#include "sdk/gateway/fuzz/gmtls/gmtls_wire_fuzz.h"

#include <cstring>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/gateway/gmtls/gmtls_messages.h"

namespace pelk::gmtls::wire_fuzz {

namespace {

bool same(const ClientHello &a, const ClientHello &b) {
    return a.version == b.version && a.random == b.random && a.session_id == b.session_id &&
           a.suites == b.suites && a.compressions == b.compressions;
}

bool same(const ServerHello &a, const ServerHello &b) {
    return a.version == b.version && a.random == b.random && a.session_id == b.session_id &&
           a.suite == b.suite && a.compression == b.compression;
}

// The body of a whole message as the builders give it.
std::span<const uint8_t> body_of(const std::vector<uint8_t> &message) {
    // subspan needs an offset within the message. The result is a view, so the message has to
    // outlive it.
    PELK_FUZZ_CHECK(message.size() >= kHandshakeHeaderLen);
    return std::span<const uint8_t>(message).subspan(kHandshakeHeaderLen);
}

// A refused body ends the run with 0. An accepted one must survive the round trip through the
// builder with all compared fields unchanged.
int client_hello(std::span<const uint8_t> body) {
    ClientHello hello;
    if (parse_client_hello(body, hello) != 0) {
        return 0;
    }
    PELK_FUZZ_CHECK(hello.session_id.size() <= kMaxSessionIdLen);
    ClientHello again;
    PELK_FUZZ_CHECK(parse_client_hello(body_of(build_client_hello(hello)), again) == 0);
    PELK_FUZZ_CHECK(same(hello, again));
    return 1;
}

int server_hello(std::span<const uint8_t> body) {
    ServerHello hello;
    if (parse_server_hello(body, hello) != 0) {
        return 0;
    }
    PELK_FUZZ_CHECK(hello.session_id.size() <= kMaxSessionIdLen);
    ServerHello again;
    PELK_FUZZ_CHECK(parse_server_hello(body_of(build_server_hello(hello)), again) == 0);
    PELK_FUZZ_CHECK(same(hello, again));
    return 1;
}

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
    // An empty part passes first, because its pointer need not point into the body at all. A part
    // that ends exactly where the body ends is still inside.
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

int certificate(std::span<const uint8_t> body) {
    std::vector<std::span<const uint8_t>> ders;
    if (parse_certificate(body, ders) != 0) {
        return 0;
    }
    // The parser hands out views into the body, while the builder is given vectors that own their
    // bytes.
    std::vector<std::vector<uint8_t>> copies;
    for (auto der : ders) {
        PELK_FUZZ_CHECK(inside(der, body));
        copies.emplace_back(der.begin(), der.end());
    }
    std::vector<std::span<const uint8_t>> again;
    // Kept in a variable because the second parse yields views into it; a temporary would be gone
    // after the statement.
    const auto built = build_certificate(copies);
    PELK_FUZZ_CHECK(parse_certificate(body_of(built), again) == 0);
    PELK_FUZZ_CHECK(again.size() == ders.size());
    return 1;
}

int server_key_exchange(std::span<const uint8_t> body) {
    std::span<const uint8_t> signature;
    if (parse_server_key_exchange(body, signature) != 0) {
        return 0;
    }
    PELK_FUZZ_CHECK(inside(signature, body));
    std::span<const uint8_t> again;
    const auto built = build_server_key_exchange(signature);
    PELK_FUZZ_CHECK(parse_server_key_exchange(body_of(built), again) == 0);
    // Only the lengths are compared, not the bytes.
    PELK_FUZZ_CHECK(again.size() == signature.size());
    return 1;
}

int client_key_exchange(std::span<const uint8_t> body) {
    std::span<const uint8_t> cipher;
    if (parse_client_key_exchange(body, cipher) != 0) {
        return 0;
    }
    PELK_FUZZ_CHECK(inside(cipher, body));
    std::span<const uint8_t> again;
    const auto built = build_client_key_exchange(cipher);
    PELK_FUZZ_CHECK(parse_client_key_exchange(body_of(built), again) == 0);
    PELK_FUZZ_CHECK(again.size() == cipher.size());
    return 1;
}

}  // namespace

// Each call starts again at sequence number 0, so protected records open only in the order they
// were sealed in, counted from the first.
CipherState cipher_state() {
    CipherState state;
    std::vector<uint8_t> mac(kMacLen, 0x11);
    std::vector<uint8_t> key(kKeyLen, 0x22);
    state.mac_key.assign(mac);
    state.enc_key.assign(key);
    state.seq = 0;
    return state;
}

int records(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The low bit decides: 0 and 2 mean plain records, 1 and 3 protected ones.
    const bool encrypted = (data[0] & 1) != 0;
    CipherState state = cipher_state();
    ByteReader in(data + 1, size - 1);
    int read = 0;
    // Every full pass takes at least a header from the reader, so the loop ends with the input.
    for (;;) {
        RecordHeader hdr;
        uint8_t alert = 0;
        const size_t before = in.remaining();
        const HeaderStatus hs = read_record_header(in, encrypted, hdr, alert);
        if (hs == HeaderStatus::kAlert) {
            PELK_FUZZ_CHECK(alert != 0);
            return 0;
        }
        if (hs == HeaderStatus::kNeedMore) {
            // A header that is not complete must stay unread, so that a caller can try again once
            // more bytes are there.
            PELK_FUZZ_CHECK(in.remaining() == before);
            return read > 0 ? 1 : 0;
        }
        PELK_FUZZ_CHECK(before - in.remaining() == kRecordHeaderLen);
        PELK_FUZZ_CHECK(hdr.length <= (encrypted ? kMaxCiphertext : kMaxPlaintext));
        std::span<const uint8_t> fragment;
        // The header was whole but its fragment is cut off. That is the end of the input, not an
        // error, and earlier records still count.
        if (!in.read_span(hdr.length, fragment)) {
            return read > 0 ? 1 : 0;
        }
        if (encrypted) {
            std::vector<uint8_t> plain;
            // Saved because opening a record must move the sequence number on by exactly one.
            const uint64_t seq = state.seq;
            alert = open_record(state, hdr.type, fragment, plain);
            if (alert != 0) {
                return 0;
            }
            PELK_FUZZ_CHECK(state.seq == seq + 1);
            // Protection adds bytes, so the plain text is strictly shorter than the fragment, even
            // when it is empty.
            PELK_FUZZ_CHECK(plain.size() <= kMaxPlaintext && plain.size() < fragment.size());
        }
        ++read;
    }
}

int handshake_body(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The remainder keeps every first byte within the table. Bytes below the table size pick their
    // own index, which is how the seeds name a parser; larger ones wrap around.
    const uint8_t type = kParsers[data[0] % sizeof(kParsers)];
    const std::span<const uint8_t> body(data + 1, size - 1);
    switch (type) {
        case kClientHello:
            return client_hello(body);
        case kServerHello:
            return server_hello(body);
        case kCertificate:
            return certificate(body);
        case kServerKeyExchange:
            return server_key_exchange(body);
        case kCertificateRequest:
            // This parser hands back no fields, so there is nothing to build again and compare.
            return parse_certificate_request(body) == 0 ? 1 : 0;
        default:
            return client_key_exchange(body);
    }
}

}  // namespace pelk::gmtls::wire_fuzz
