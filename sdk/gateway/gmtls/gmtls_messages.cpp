/*
 * Converts handshake messages to and from their wire form. Builders assemble a body in a
 * ByteWriter and pass it through handshake_message for the header; parsers walk a body with a
 * ByteReader, check each length with read_vector and answer a fault with kDecodeError. They judge
 * form only, leaving the choice of version, suite and compression to the caller. Hello fields are
 * copied out, but certificates, signatures and ciphertexts come back as views into the body, which
 * must outlive them.
 */
#include "sdk/gateway/gmtls/gmtls_messages.h"

#include "platform/bytes/byte_io.h"

namespace pelk::gmtls {

namespace {

// A length-prefixed vector whose length must lie in [min, max] and fit.
bool read_vector(ByteReader &r, size_t width, size_t min, size_t max,
                 std::span<const uint8_t> &out) {
    // Held in 32 bits so that one range check serves all three prefix widths. Any width other than
    // 1 or 2 is read as three bytes.
    uint32_t len = 0;
    bool ok = false;
    if (width == 1) {
        uint8_t v = 0;
        ok = r.read_u8(v);
        len = v;
    } else if (width == 2) {
        uint16_t v = 0;
        ok = r.read_u16be(v);
        len = v;
    } else {
        ok = r.read_u24be(len);
    }
    // The prefix is already consumed when a check fails, so the reader cannot be used to retry and
    // callers give up on the message.
    return ok && len >= min && len <= max && r.read_span(len, out);
}

// Extensions <0..2^16-1>, each type || opaque<0..2^16-1>; a hello may carry
// them or end before them (RFC 5246 section 7.4.1.2). Contents are ignored:
// this suite negotiates nothing through them.
bool skip_extensions(ByteReader &r) {
    if (r.empty()) {
        return true;
    }
    std::span<const uint8_t> block;
    if (!read_vector(r, 2, 0, 0xffff, block)) {
        return false;
    }
    // A second reader confines the entries to the block, so an entry whose length runs past the
    // block fails even if more bytes follow in the message.
    ByteReader ext(block);
    while (!ext.empty()) {
        uint16_t type = 0;
        std::span<const uint8_t> data;
        if (!ext.read_u16be(type) || !read_vector(ext, 2, 0, 0xffff, data)) {
            return false;
        }
    }
    // Nothing may follow the block. The bytes 00 04 00 17 00 00 are a block of one entry with
    // empty data and pass; one further byte would leave r non-empty and fail.
    return r.empty();
}

void put_vector(ByteWriter &w, size_t width, std::span<const uint8_t> data) {
    size_t at = w.begin_length(width);
    w.bytes(data);
    (void)w.end_length(at, width);
}

}  // namespace

// The header is the type and a 24-bit body length, which does not count the header itself. An
// empty body, as in ServerHelloDone, gives four bytes: the type and three zeros.
std::vector<uint8_t> handshake_message(uint8_t type, std::span<const uint8_t> body) {
    ByteWriter w;
    w.u8(type);
    w.u24be(static_cast<uint32_t>(body.size()));
    w.bytes(body);
    return w.take();
}

std::vector<uint8_t> build_client_hello(const ClientHello &hello) {
    ByteWriter w;
    w.u16be(hello.version);
    w.bytes(hello.random.data(), hello.random.size());
    put_vector(w, 1, hello.session_id);
    // The suites are written one by one to get big-endian order, inside a length that counts
    // bytes, not entries: two suites give 00 04.
    size_t at = w.begin_length(2);
    for (uint16_t s : hello.suites) {
        w.u16be(s);
    }
    (void)w.end_length(at, 2);
    put_vector(w, 1, hello.compressions);
    return handshake_message(kClientHello, w.data());
}

// Version and random are read straight into hello, so after a failure it may be partly overwritten
// and must not be used.
uint8_t parse_client_hello(std::span<const uint8_t> body, ClientHello &hello) {
    ByteReader r(body);
    std::span<const uint8_t> sid;
    std::span<const uint8_t> suites;
    std::span<const uint8_t> comp;
    // At least one suite and one compression method are required. The even-length test rejects a
    // list such as 3 bytes, which would otherwise lose its last byte in the loop below.
    if (!r.read_u16be(hello.version) || !r.read_bytes(hello.random.data(), kRandomLen) ||
        !read_vector(r, 1, 0, kMaxSessionIdLen, sid) || !read_vector(r, 2, 2, 0xfffe, suites) ||
        suites.size() % 2 != 0 || !read_vector(r, 1, 1, 0xff, comp) || !skip_extensions(r)) {
        return kDecodeError;
    }
    hello.session_id.assign(sid.begin(), sid.end());
    hello.suites.clear();
    ByteReader sr(suites);
    uint16_t s = 0;
    // Ends when fewer than two bytes remain, which after the even-length test means the list is
    // used up.
    while (sr.read_u16be(s)) {
        hello.suites.push_back(s);
    }
    hello.compressions.assign(comp.begin(), comp.end());
    return 0;
}

std::vector<uint8_t> build_server_hello(const ServerHello &hello) {
    ByteWriter w;
    w.u16be(hello.version);
    w.bytes(hello.random.data(), hello.random.size());
    put_vector(w, 1, hello.session_id);
    w.u16be(hello.suite);
    w.u8(hello.compression);
    return handshake_message(kServerHello, w.data());
}

// Unlike the client hello, suite and compression are single values here, with no length in front.
uint8_t parse_server_hello(std::span<const uint8_t> body, ServerHello &hello) {
    ByteReader r(body);
    std::span<const uint8_t> sid;
    if (!r.read_u16be(hello.version) || !r.read_bytes(hello.random.data(), kRandomLen) ||
        !read_vector(r, 1, 0, kMaxSessionIdLen, sid) || !r.read_u16be(hello.suite) ||
        !r.read_u8(hello.compression) || !skip_extensions(r)) {
        return kDecodeError;
    }
    hello.session_id.assign(sid.begin(), sid.end());
    return 0;
}

// Two levels of length: one for the list and one for each certificate. With no certificates the
// body is just 00 00 00, which is how the client declines a certificate request.
std::vector<uint8_t> build_certificate(const std::vector<std::vector<uint8_t>> &ders) {
    ByteWriter w;
    size_t at = w.begin_length(3);
    for (const auto &d : ders) {
        put_vector(w, 3, d);
    }
    (void)w.end_length(at, 3);
    return handshake_message(kCertificate, w.data());
}

uint8_t parse_certificate(std::span<const uint8_t> body,
                          std::vector<std::span<const uint8_t>> &ders) {
    ByteReader r(body);
    std::span<const uint8_t> list;
    // An empty list is well formed, so a caller that needs certificates must check for them
    // itself. Each entry, however, must hold at least one byte.
    if (!read_vector(r, 3, 0, 0xffffff, list) || !r.empty()) {
        return kDecodeError;
    }
    ders.clear();
    ByteReader lr(list);
    while (!lr.empty()) {
        std::span<const uint8_t> der;
        if (!read_vector(lr, 3, 1, 0xffffff, der)) {
            return kDecodeError;
        }
        ders.push_back(der);
    }
    return 0;
}

std::vector<uint8_t> build_server_key_exchange(std::span<const uint8_t> signature) {
    ByteWriter w;
    put_vector(w, 2, signature);
    return handshake_message(kServerKeyExchange, w.data());
}

uint8_t parse_server_key_exchange(std::span<const uint8_t> body,
                                  std::span<const uint8_t> &signature) {
    ByteReader r(body);
    if (!read_vector(r, 2, 1, 0xffff, signature) || !r.empty()) {
        return kDecodeError;
    }
    return 0;
}

// Returns bare bytes without a handshake header, as this is input to SM2 and never sent. Server
// and client both build it here, and any difference in order or length encoding would make the
// signature fail.
std::vector<uint8_t> key_exchange_signed_data(const Random &client_random,
                                              const Random &server_random,
                                              std::span<const uint8_t> enc_cert_der) {
    ByteWriter w;
    w.bytes(client_random.data(), client_random.size());
    w.bytes(server_random.data(), server_random.size());
    put_vector(w, 3, enc_cert_der);
    return w.take();
}

uint8_t parse_certificate_request(std::span<const uint8_t> body) {
    ByteReader r(body);
    std::span<const uint8_t> types;
    std::span<const uint8_t> names;
    if (!read_vector(r, 1, 1, 0xff, types) || !read_vector(r, 2, 0, 0xffff, names) || !r.empty()) {
        return kDecodeError;
    }
    ByteReader nr(names);
    // Walks the names only to prove that their lengths fill the list exactly. No names at all is
    // accepted, an empty name is not.
    while (!nr.empty()) {
        std::span<const uint8_t> dn;
        if (!read_vector(nr, 2, 1, 0xffff, dn)) {
            return kDecodeError;
        }
    }
    return 0;
}

std::vector<uint8_t> build_client_key_exchange(std::span<const uint8_t> cipher) {
    ByteWriter w;
    put_vector(w, 2, cipher);
    return handshake_message(kClientKeyExchange, w.data());
}

// Refuses an empty ciphertext and trailing bytes; whether the ciphertext decrypts is settled
// later, by the server's handshake step.
uint8_t parse_client_key_exchange(std::span<const uint8_t> body, std::span<const uint8_t> &cipher) {
    ByteReader r(body);
    if (!read_vector(r, 2, 1, 0xffff, cipher) || !r.empty()) {
        return kDecodeError;
    }
    return 0;
}

}  // namespace pelk::gmtls
