#include "sdk/gateway/gmtls/gmtls_record.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace pelk::gmtls {

namespace {

// Constant-time helpers: each returns all ones or all zeros.
size_t ct_msb(size_t a) {
    return 0 - (a >> (sizeof(a) * 8 - 1));
}
size_t ct_is_zero(size_t a) {
    return ct_msb(~a & (a - 1));
}
size_t ct_eq(size_t a, size_t b) {
    return ct_is_zero(a ^ b);
}
size_t ct_lt(size_t a, size_t b) {
    return ct_msb(a ^ ((a ^ b) | ((a - b) ^ b)));
}
size_t ct_ge(size_t a, size_t b) {
    return ~ct_lt(a, b);
}
size_t ct_select(size_t mask, size_t a, size_t b) {
    return (mask & a) | (~mask & b);
}

constexpr size_t kSm3BlockLen = 64;
// Bytes the inner hash of HMAC-SM3 runs over besides the fragment: the
// ipad block, the 13-byte pseudo-header, the 0x80 byte and the 64-bit length.
constexpr size_t kMacOverhead = kSm3BlockLen + 13 + 1 + 8;
// Largest padding (255) plus its length byte: the span in which the MAC may start.
constexpr size_t kMaxPadding = 256;

void mac_header(const CipherState &state, uint8_t type, size_t len, std::array<uint8_t, 13> &out) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(state.seq >> (56 - 8 * i));
    }
    out[8] = type;
    out[9] = static_cast<uint8_t>(kVersion >> 8);
    out[10] = static_cast<uint8_t>(kVersion);
    out[11] = static_cast<uint8_t>(len >> 8);
    out[12] = static_cast<uint8_t>(len);
}

bool record_mac(const CipherState &state, uint8_t type, std::span<const uint8_t> fragment,
                Sm3Digest &out) {
    std::array<uint8_t, 13> hdr{};
    mac_header(state, type, fragment.size(), hdr);
    const std::span<const uint8_t> parts[] = {hdr, fragment};
    return hmac_sm3(state.mac_key.span(), parts, out);
}

// Copies the MAC that ends the fragment at secret offset `mac_start` without
// an access pattern that depends on it: gather into a rotated buffer over the
// whole public span, then undo the rotation by scanning every position.
void extract_mac(std::span<const uint8_t> buf, size_t mac_start, size_t scan_start,
                 std::array<uint8_t, kMacLen> &mac) {
    std::array<uint8_t, kMacLen> rotated{};
    size_t started = 0;
    size_t rotation = 0;
    size_t j = 0;
    for (size_t i = scan_start; i < buf.size(); ++i) {
        size_t at_start = ct_eq(i, mac_start);
        started |= at_start;
        size_t inside = started & ct_lt(i, mac_start + kMacLen);
        rotation |= at_start & j;
        rotated[j] |= static_cast<uint8_t>(buf[i] & inside);
        j = (j + 1) % kMacLen;
    }
    for (size_t k = 0; k < kMacLen; ++k) {
        uint8_t v = 0;
        size_t want = (rotation + k) % kMacLen;
        for (size_t r = 0; r < kMacLen; ++r) {
            v |= static_cast<uint8_t>(rotated[r] & ct_eq(r, want));
        }
        mac[k] = v;
    }
}

// Runs SM3 over as many extra blocks as the longest possible fragment would
// have needed, so that the MAC time does not tell the padding length.
void equalise_mac_time(std::span<const uint8_t> buf, size_t len, size_t max_len) {
    size_t blocks = (kMacOverhead + len) / kSm3BlockLen;
    size_t max_blocks = (kMacOverhead + max_len) / kSm3BlockLen;
    size_t extra = (max_blocks - blocks) * kSm3BlockLen;
    if (extra > buf.size()) {
        extra = buf.size();
    }
    Sm3Digest dummy{};
    (void)sm3(buf.first(extra), dummy);
}

}  // namespace

HeaderStatus read_record_header(ByteReader &in, bool encrypted, RecordHeader &hdr, uint8_t &alert) {
    if (in.remaining() < kRecordHeaderLen) {
        return HeaderStatus::kNeedMore;
    }
    ByteReader r = in;
    if (!r.read_u8(hdr.type) || !r.read_u16be(hdr.version) || !r.read_u16be(hdr.length)) {
        return HeaderStatus::kNeedMore;
    }
    if (hdr.type < kChangeCipherSpec || hdr.type > kApplicationData) {
        alert = kUnexpectedMessage;
        return HeaderStatus::kAlert;
    }
    if (hdr.version != kVersion) {
        alert = kProtocolVersion;
        return HeaderStatus::kAlert;
    }
    if (hdr.length > (encrypted ? kMaxCiphertext : kMaxPlaintext)) {
        alert = kRecordOverflow;
        return HeaderStatus::kAlert;
    }
    in = r;
    return HeaderStatus::kOk;
}

void write_plain_record(uint8_t type, std::span<const uint8_t> fragment,
                        std::vector<uint8_t> &out) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(kVersion >> 8));
    out.push_back(static_cast<uint8_t>(kVersion));
    out.push_back(static_cast<uint8_t>(fragment.size() >> 8));
    out.push_back(static_cast<uint8_t>(fragment.size()));
    out.insert(out.end(), fragment.begin(), fragment.end());
}

bool seal_record(CipherState &state, uint8_t type, std::span<const uint8_t> fragment,
                 const RandomFn &random, std::vector<uint8_t> &out) {
    if (fragment.size() > kMaxPlaintext) {
        return false;
    }
    Sm3Digest mac{};
    if (!record_mac(state, type, fragment, mac)) {
        return false;
    }
    const size_t unpadded = fragment.size() + kMacLen + 1;
    const size_t pad = (kBlockLen - unpadded % kBlockLen) % kBlockLen;
    const size_t body = unpadded + pad;
    const size_t record_len = kBlockLen + body;

    const size_t at = out.size();
    out.resize(at + kRecordHeaderLen + record_len);
    uint8_t *p = out.data() + at;
    p[0] = type;
    p[1] = static_cast<uint8_t>(kVersion >> 8);
    p[2] = static_cast<uint8_t>(kVersion);
    p[3] = static_cast<uint8_t>(record_len >> 8);
    p[4] = static_cast<uint8_t>(record_len);
    uint8_t *iv = p + kRecordHeaderLen;
    uint8_t *data = iv + kBlockLen;
    if (!random(iv, kBlockLen)) {
        out.resize(at);
        return false;
    }
    if (!fragment.empty()) {
        std::memcpy(data, fragment.data(), fragment.size());
    }
    std::memcpy(data + fragment.size(), mac.data(), kMacLen);
    std::memset(data + fragment.size() + kMacLen, static_cast<int>(pad), pad + 1);
    std::span<uint8_t> io(data, body);
    if (!sm4_cbc(true, state.enc_key.span(), std::span<const uint8_t>(iv, kBlockLen), io, io)) {
        out.resize(at);
        return false;
    }
    ++state.seq;
    return true;
}

uint8_t open_record(CipherState &state, uint8_t type, std::span<const uint8_t> fragment,
                    std::vector<uint8_t> &plain) {
    // Length and block alignment are public: check them plainly.
    if (fragment.size() < kMinCiphertext || fragment.size() % kBlockLen != 0) {
        return kBadRecordMac;
    }
    if (fragment.size() > kMaxCiphertext) {
        return kRecordOverflow;
    }
    const std::span<const uint8_t> iv = fragment.first(kBlockLen);
    const std::span<const uint8_t> body = fragment.subspan(kBlockLen);
    SecretBytes buf(body.size());
    std::span<uint8_t> dec(buf.data(), buf.size());
    if (!sm4_cbc(false, state.enc_key.span(), iv, body, dec)) {
        return kInternalError;
    }
    const size_t n = dec.size();
    const size_t pad = dec[n - 1];
    // Padding must fit beside the MAC, and every padding byte equal its length.
    size_t good = ct_ge(n, pad + 1 + kMacLen);
    const size_t to_check = n < kMaxPadding ? n : kMaxPadding;
    for (size_t i = 0; i < to_check; ++i) {
        size_t in_pad = ct_lt(i, pad + 1);
        size_t b = dec[n - 1 - i];
        good &= ~(in_pad & ~ct_eq(b, pad));
    }
    // With bad padding go on as if there were none, so the time is the same.
    const size_t used_pad = ct_select(good, pad, 0);
    const size_t len = n - kMacLen - 1 - used_pad;
    const size_t max_len = n - kMacLen - 1;
    const size_t scan_start = n > kMacLen + kMaxPadding ? n - kMacLen - kMaxPadding : 0;

    std::array<uint8_t, kMacLen> received{};
    extract_mac(std::span<const uint8_t>(dec.data(), n), len, scan_start, received);
    Sm3Digest expected{};
    if (!record_mac(state, type, std::span<const uint8_t>(dec.data(), len), expected)) {
        return kInternalError;
    }
    equalise_mac_time(dec, len, max_len);
    good &= ct_eq(static_cast<size_t>(CRYPTO_memcmp(received.data(), expected.data(), kMacLen)), 0);
    if (good == 0) {
        return kBadRecordMac;
    }
    if (len > kMaxPlaintext) {
        return kRecordOverflow;
    }
    plain.assign(dec.begin(), dec.begin() + static_cast<std::ptrdiff_t>(len));
    ++state.seq;
    return 0;
}

}  // namespace pelk::gmtls
