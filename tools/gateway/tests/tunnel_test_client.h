// A scripted tunnel client for the gateway's tests: frames, datagrams, IPv4
// and DHCP packets built here from the protocol's tables, with its own
// framing, checksum and AES-CBC (block cipher plus chaining written out), so
// that nothing the tests check comes from the gateway's own codec.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sdk/gateway/gmtls/gmtls_context.h"
#include "sdk/gateway/gmtls/gmtls_session.h"
#include "tools/gateway/lib/request_log.h"

namespace pelk::gw::test {

using Bytes = std::vector<uint8_t>;

// Hex digits with any spaces between them, for fixtures laid out by field.
inline Bytes hex(std::string_view text) {
    // hi holds the first digit of a pair, or -1 while none is waiting. "45 0F" gives 0x45, 0x0F.
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        // Characters that are not hex digits are passed over without touching hi, so a pair may
        // even be split by a space. A last digit without a partner yields no byte.
        if (v < 0) {
            continue;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline Bytes zeros(size_t n) {
    return Bytes(n, 0);
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes be16(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Big-endian read. at() throws when the buffer ends before the field, so a payload that is too
// short ends the test with an exception instead of a stray read.
inline uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 |
           b.at(at + 3);
}

inline uint16_t get16(const Bytes &b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

inline uint32_t ip(const char *dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// The 16-byte header and its payload.
inline Bytes frame(uint32_t sid, uint16_t cmd, const Bytes &payload = {}) {
    // Eight bytes of marks, then sid at 8, cmd at 12 and the payload length at 14, which are the
    // offsets TunnelClient::next() reads. The length has 16 bits, so a payload must stay below
    // 65536 bytes to be described correctly.
    return cat({hex("FEFCEFBE C192A4D6"), be32(sid), be16(cmd),
                be16(static_cast<uint16_t>(payload.size())), payload});
}

// What next() hands back after cutting a frame out of the stream. The length field is not kept,
// since payload.size() equals it.
struct InFrame {
    uint32_t sid = 0;
    uint16_t cmd = 0;
    Bytes payload;
};

// RFC 1071, written out plainly.
inline uint16_t checksum(const uint8_t *p, size_t n, uint32_t sum = 0) {
    // Words are summed high byte first, so the result is a host-order number for put16(). The
    // caller must have zeroed the checksum field, and may pass in sum what was already added up,
    // as udp_packet() does for its pseudo header.
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    }
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2 != 0) {
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    }
    // One fold can carry again: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and only the second round
    // brings it to 1.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

// Overwrites two bytes in place and never grows the buffer; at() throws if the field is not there
// yet.
inline void put16(Bytes &b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<uint8_t>(v);
}

// An IPv4 header (no options) with its checksum, around a payload.
inline Bytes ipv4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes &payload,
                  uint16_t id = 0x4242) {
    // 45 is version 4 with five 32-bit words of header, hence the 20 here and in the checksum
    // call. The checksum at offset 10 is laid down as zero first, because it is computed over the
    // header that contains it.
    Bytes p = cat({hex("45 00"), be16(static_cast<uint16_t>(20 + payload.size())), be16(id),
                   hex("0000 40"), Bytes{proto}, hex("0000"), be32(src), be32(dst), payload});
    put16(p, 10, checksum(p.data(), 20));
    return p;
}

inline Bytes icmp_echo(uint32_t src, uint32_t dst, uint16_t ident, uint16_t seq, const Bytes &data,
                       uint8_t type = 8) {
    Bytes icmp = cat({Bytes{type, 0}, hex("0000"), be16(ident), be16(seq), data});
    // The ICMP checksum covers the ICMP header and data alone, with no pseudo header. It has to be
    // in place before ipv4() copies the message.
    put16(icmp, 2, checksum(icmp.data(), icmp.size()));
    return ipv4(src, dst, 1, icmp);
}

inline Bytes udp_packet(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                        const Bytes &data) {
    Bytes udp = cat({be16(sport), be16(dport), be16(static_cast<uint16_t>(8 + data.size())),
                     hex("0000"), data});
    // The pseudo header is summed but never sent: both addresses, a zero byte, protocol 17 and the
    // UDP length. It is 12 bytes long, so the pairwise loop below has no odd byte to handle.
    Bytes pseudo =
        cat({be32(src), be32(dst), hex("0011"), be16(static_cast<uint16_t>(udp.size()))});
    uint32_t sum = 0;
    for (size_t i = 0; i < pseudo.size(); i += 2) {
        sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    }
    uint16_t c = checksum(udp.data(), udp.size(), sum);
    // In UDP over IPv4 a checksum field of zero means that none was computed, so a sum that comes
    // out as 0 is sent as 0xFFFF, its equal in ones' complement.
    put16(udp, 6, c == 0 ? 0xFFFF : c);
    return ipv4(src, dst, 17, udp);
}

// AES-128-CBC as raw block encryptions with the chaining done here.
class TestCipher {
public:
    // The key must hold 16 bytes, since AES-128 reads that many from key_.data() whatever the
    // vector's size.
    explicit TestCipher(const Bytes &key) : key_(key) {}

    Bytes encrypt(const Bytes &iv, const Bytes &plain) const {
        Bytes out;
        Bytes chain = iv;
        // The input must be a whole number of 16-byte blocks and the IV 16 bytes; nothing is
        // padded here, seal() does that beforehand.
        for (size_t i = 0; i < plain.size(); i += 16) {
            Bytes block(16);
            for (size_t k = 0; k < 16; ++k) {
                block[k] = plain[i + k] ^ chain[k];
            }
            // The encrypted block is both output and the value mixed into the next block, which is
            // why equal plain blocks encrypt differently.
            chain = ecb(true, block);
            out.insert(out.end(), chain.begin(), chain.end());
        }
        return out;
    }

    Bytes decrypt(const Bytes &iv, const Bytes &cipher) const {
        Bytes out;
        Bytes chain = iv;
        for (size_t i = 0; i < cipher.size(); i += 16) {
            Bytes block(cipher.begin() + static_cast<long>(i),
                        cipher.begin() + static_cast<long>(i + 16));
            Bytes plain = ecb(false, block);
            for (size_t k = 0; k < 16; ++k) {
                out.push_back(plain[k] ^ chain[k]);
            }
            // Decryption chains on the cipher block as received, not on the plain text just
            // recovered. Taking plain here would spoil every block after the first.
            chain = block;
        }
        return out;
    }

private:
    Bytes ecb(bool enc, const Bytes &block) const {
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        // Twice the block size, because an EVP update may write up to one block more than its
        // input; the result is cut back to 16 below.
        Bytes out(32);
        int n = 0;
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key_.data(), nullptr, enc ? 1 : 0);
        // With padding on, a decrypting update would hold back the last block until a final call.
        // Turned off, the single update returns all 16 bytes and no final call is needed. It is
        // set after the init, once the context has its cipher.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, out.data(), &n, block.data(), 16);
        EVP_CIPHER_CTX_free(ctx);
        out.resize(16);
        return out;
    }

    Bytes key_;
};

// Header of a datagram: marks, 2, 28, 0, 16, then the IV.
inline Bytes chiv_head(const Bytes &iv) {
    // 8 + 4 + 16 = 28 bytes, so the clear IPv4 header that seal() appends starts at offset 28,
    // where unseal() looks for it.
    return cat({hex("FEFCEFBE C192A4D6 02 1C 00 10"), iv});
}

inline Bytes iv_for(uint32_t sid, uint32_t salt) {
    // Repeatable, so a failing run can be replayed. The salt is itself the second word, so
    // different salts give different IVs for one sid; the multiplication wraps modulo 2^32.
    return cat({be32(sid), be32(salt), be32(~salt), be32(salt * 2654435761u)});
}

// A packet as a datagram: clear IPv4 header, the rest zero-padded and encrypted.
inline Bytes seal(const Bytes &packet, const Bytes &key, const Bytes &iv) {
    // The packet must have its full 20-byte header, without options, because the split is fixed
    // there.
    Bytes body(packet.begin() + 20, packet.end());
    // Rounds up to whole blocks: 17 bytes become 32, while 16 stay 16 with no extra block. The
    // amount of padding is not recorded; the receiver finds the true end from the IPv4 total
    // length.
    body.resize((body.size() + 15) / 16 * 16, 0);
    return cat({chiv_head(iv), Bytes(packet.begin(), packet.begin() + 20),
                TestCipher(key).encrypt(iv, body)});
}

// The packet a datagram carries (nullopt when it is not one of ours).
inline std::optional<Bytes> unseal(const Bytes &d, const Bytes &key) {
    // 48 is the 28-byte datagram header plus the 20-byte IPv4 header, and 64 adds the one cipher
    // block that must follow. The size test comes first, so the reads of d[8] and d[9] stay in
    // range.
    if (d.size() < 64 || (d.size() - 48) % 16 != 0 || d[8] != 2 || d[9] != 28) {
        return std::nullopt;
    }
    Bytes iv(d.begin() + 12, d.begin() + 28);
    Bytes plain = TestCipher(key).decrypt(iv, Bytes(d.begin() + 48, d.end()));
    // Offset 30 is the total length field, two bytes into the IPv4 header that starts at 28.
    uint16_t total = get16(d, 30);
    // Testing total <= 20 first keeps the unsigned subtraction from wrapping. A total of 32 with
    // one block takes 12 of the 16 plain bytes and drops 4 of padding.
    if (total <= 20 || total - 20u > plain.size()) {
        return std::nullopt;
    }
    Bytes packet(d.begin() + 28, d.begin() + 48);
    packet.insert(packet.end(), plain.begin(), plain.begin() + (total - 20));
    return packet;
}

// The detect probe's plain packet: 36 bytes, one tunnel header inside.
inline Bytes detect_probe(uint32_t vip, uint32_t gateway) {
    // 20 bytes of IPv4 header plus the 16 of an empty frame make 0x24 = 36. The protocol byte says
    // UDP, but the frame stands where a UDP header would, and the header checksum is left zero.
    // The 16 bytes after the header fill one cipher block, so the sealed probe is 64 bytes.
    return cat({hex("45 80 0024 1234 0000 80 11 0000"), be32(vip), be32(gateway), frame(0, 14)});
}

// DISCOVER (1) or REQUEST (3) as the client relays it: IPv4/UDP 67->67 from
// the relay address, BOOTP request with the options in the client's order.
inline Bytes dhcp_client_packet(uint8_t type, uint32_t xid, uint32_t relay, uint32_t server,
                                const Bytes &mac, uint32_t offered = 0, uint32_t server_id = 0) {
    Bytes options =
        cat({Bytes{53, 1, type}, hex("0C 03"), Bytes{'i', 'o', 's'}, hex("2B 02 CD 00")});
    // Only a REQUEST names the offered address (option 50) and the server (option 54); for a
    // DISCOVER both arguments are ignored.
    if (type == 3) {
        options = cat({options, hex("32 04"), be32(offered), hex("36 04"), be32(server_id)});
    }
    // The length bytes are fixed by hand: 0x10 covers the ten letters and six zeros, and 07 covers
    // the hardware type plus a MAC that must be 6 bytes. Change one side and the options after it
    // are misread.
    options = cat({options, hex("37 09 01 03 06 0F 03 39 2B 2C 2E"), hex("3C 10"),
                   Bytes{'T', 'A', 'L', 'V', 'E', 'X', '-', 'K', 'Z', 'Q'}, zeros(6),
                   hex("3D 07 01"), mac, hex("74 01 01 FF")});
    // Fixed part: 12 bytes up to the flags, 12 of empty addresses, the relay at 24, a 16-byte
    // hardware address field, 192 zeros for the server and file names, then the cookie. That is
    // 240 bytes, the offset at which dhcp_option() starts.
    Bytes bootp = cat({hex("01 01 06 00"), be32(xid), hex("0000 8000"), zeros(12), be32(relay), mac,
                       zeros(10), zeros(192), hex("63825363"), options});
    // Port 0x43 is 67 on both sides, as between relay and server. The zero checksum is valid over
    // IPv4 and means that none was computed.
    Bytes udp =
        cat({hex("0043 0043"), be16(static_cast<uint16_t>(8 + bootp.size())), hex("0000"), bootp});
    Bytes p = cat({hex("45 00"), be16(static_cast<uint16_t>(20 + udp.size())),
                   hex("0000 0000 80 11 0000"), be32(relay), be32(server), udp});
    put16(p, 10, checksum(p.data(), 20));
    return p;
}

// The value of a DHCP option in a BOOTP message, or nullopt.
inline std::optional<Bytes> dhcp_option(const Bytes &bootp, uint8_t code) {
    // The message must start at the BOOTP op byte, with IPv4 and UDP headers already removed. A
    // message of 240 bytes or fewer has no options and gives nullopt.
    size_t i = 240;
    while (i < bootp.size()) {
        uint8_t c = bootp[i];
        if (c == 255) {
            return std::nullopt;
        }
        // Code 0 is padding of a single byte with no length after it, so it cannot take the
        // general step below.
        if (c == 0) {
            ++i;
            continue;
        }
        // Both the length byte and the value it announces must lie inside the message; a cut-off
        // option ends the search.
        if (i + 2 > bootp.size() || i + 2 + bootp[i + 1] > bootp.size()) {
            return std::nullopt;
        }
        if (c == code) {
            return Bytes(bootp.begin() + static_cast<long>(i + 2),
                         bootp.begin() + static_cast<long>(i + 2 + bootp[i + 1]));
        }
        // Skips code, length and value: option 53 at 240 with length 1 puts the next option at
        // 243. The first match wins, and a matching option of length 0 gives an empty value, not
        // nullopt.
        i += 2 + bootp[i + 1];
    }
    return std::nullopt;
}

// A byte channel with records: TLS through OpenSSL or GM-TLS through the
// project's client.
class Channel {
public:
    // TunnelClient deletes its channel through this base, so the destructor must be virtual for
    // the socket and session to be released.
    virtual ~Channel() = default;
    virtual bool write(const Bytes &data) = 0;
    // One record's bytes; empty after the time-out or when the peer closed.
    virtual Bytes read_record(int timeout_ms) = 0;
    virtual bool closed() const = 0;
    virtual int fd() const = 0;
};

// Returns a connected socket that the caller must close, or -1. SIGPIPE is ignored for the whole
// process, so writing to a connection the peer has closed returns an error instead of killing the
// test. The 10-second time-outs bound later handshakes, reads and writes, which block otherwise.
inline int connect_tcp(const std::string &address, uint16_t port) {
    ::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// poll() also reports a hang-up or error as an event, so this is true for a closed peer too, and
// the read that follows finds out. A time-out or a failed poll gives false.
inline bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

class TlsChannel : public Channel {
public:
    // Never throws on a failed connection: the object is left with closed_ set, and the test sees
    // it through closed() or ok().
    TlsChannel(const std::string &address, uint16_t port, const std::string &ca_pem) {
        fd_ = connect_tcp(address, port);
        if (fd_ < 0) {
            closed_ = true;
            return;
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        BIO *bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
        X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // The store takes its own reference to the certificate, so ours is released right after.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        // Makes SSL_connect fail unless the server's chain leads to the given CA, which then shows
        // as a closed channel.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        closed_ = SSL_connect(ssl_) != 1;
        // SSL_get_error also looks at the thread's error queue, so leftovers from one call would
        // distort the verdict on the next. Each call here therefore leaves the queue empty.
        ERR_clear_error();
    }
    ~TlsChannel() override {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is
        // closed here, last. No TLS close message is sent; the peer just sees the TCP connection
        // end.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool write(const Bytes &data) override {
        size_t n = 0;
        bool ok =
            !closed_ && SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1 && n == data.size();
        ERR_clear_error();
        return ok;
    }
    Bytes read_record(int timeout_ms) override {
        // Bytes already decrypted inside the SSL object are invisible to poll(), so SSL_pending is
        // asked first; otherwise the rest of a record could wait for traffic that never comes.
        if (closed_ || (SSL_pending(ssl_) == 0 && !wait_readable(fd_, timeout_ms))) {
            return {};
        }
        // Larger than the 16384 bytes of plain text a TLS record can carry, so one read takes a
        // whole record.
        Bytes buf(17000);
        int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            int err = SSL_get_error(ssl_, n);
            // WANT_READ only means that no complete record came before the socket's own time-out,
            // and the channel stays usable. Any other failure counts as closed.
            closed_ = err != SSL_ERROR_WANT_READ;
            ERR_clear_error();
            return {};
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    bool closed() const override { return closed_; }
    int fd() const override { return fd_; }

private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    // Set whenever ssl_ was never made, so testing it first also guards the null pointer.
    bool closed_ = false;
};

class GmChannel : public Channel {
public:
    GmChannel(const std::string &address, uint16_t port, const std::string &ca_pem) {
        gmtls::Config cfg;
        cfg.role = gmtls::Role::kClient;
        cfg.ca_pem = ca_pem;
        cfg.host_name = "gateway.test";
        std::string error;
        auto ctx = gmtls::Context::create(cfg, error);
        fd_ = connect_tcp(address, port);
        if (!ctx || fd_ < 0) {
            closed_ = true;
            return;
        }
        s_ = gmtls::Session::create(ctx, fd_);
        closed_ = !s_ || s_->handshake() != 1;
    }
    ~GmChannel() override {
        // The session works on fd_, so it goes first. Left to the member's own destructor, it
        // would outlive the descriptor closed below.
        s_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool write(const Bytes &data) override {
        return !closed_ && s_->write(data.data(), data.size()) == static_cast<int>(data.size());
    }
    Bytes read_record(int timeout_ms) override {
        if (closed_ || (s_->pending() == 0 && !wait_readable(fd_, timeout_ms))) {
            return {};
        }
        Bytes buf(17000);
        int n = s_->read(buf.data(), buf.size());
        if (n <= 0) {
            closed_ = s_->last_error() != gmtls::kErrorWantRead;
            return {};
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    bool closed() const override { return closed_; }
    int fd() const override { return fd_; }

private:
    int fd_ = -1;
    std::unique_ptr<gmtls::Session> s_;
    bool closed_ = false;
};

// Frames over a channel, cut apart by their length fields.
class TunnelClient {
public:
    // Takes ownership of the channel, which must not be null. The sid goes into each frame that
    // send() builds; send_raw() adds nothing, so its caller supplies any header.
    TunnelClient(std::unique_ptr<Channel> channel, uint32_t sid)
        : ch_(std::move(channel)), sid_(sid) {}

    bool ok() const { return !ch_->closed(); }
    Channel &channel() { return *ch_; }
    bool send(uint16_t cmd, const Bytes &payload = {}) {
        return ch_->write(frame(sid_, cmd, payload));
    }
    bool send_raw(const Bytes &bytes) { return ch_->write(bytes); }

    // The next whole frame within timeout_ms.
    std::optional<InFrame> next(int timeout_ms = 5000) {
        // The deadline is fixed once, so a peer that sends a frame in small pieces cannot stretch
        // the wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            // Record limits mean nothing here: a frame may span records and a record may hold
            // several. With a length of 4 at offset 14, the frame is cut only once 20 bytes are
            // buffered, and what follows stays for the next call.
            if (buf_.size() >= 16) {
                size_t len = get16(buf_, 14);
                if (buf_.size() >= 16 + len) {
                    InFrame f{get32(buf_, 8), get16(buf_, 12),
                              Bytes(buf_.begin() + 16, buf_.begin() + 16 + static_cast<long>(len))};
                    buf_.erase(buf_.begin(), buf_.begin() + 16 + static_cast<long>(len));
                    return f;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            // Tested after the buffer, so frames that arrived before a close or before the
            // deadline are still delivered.
            if (left <= 0 || ch_->closed()) {
                return std::nullopt;
            }
            Bytes rec = ch_->read_record(static_cast<int>(left));
            buf_.insert(buf_.end(), rec.begin(), rec.end());
        }
    }

    // The next frame of this type, skipping keepalives and data the gateway
    // sends unasked.
    std::optional<InFrame> expect(uint16_t cmd, int timeout_ms = 5000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            // Less than a millisecond left rounds down to 0, so at least 1 is passed on. Frames of
            // other types are consumed and dropped, so expectations must be made in the order the
            // answers arrive.
            auto f = next(static_cast<int>(std::max<long>(left, 1)));
            if (!f || f->cmd == cmd) {
                return f;
            }
        }
        return std::nullopt;
    }

    // True when no frame arrives within ms and the connection stays open.
    bool quiet_for(int ms) {
        // Waits the full time when all is quiet. A record that does arrive is not added to buf_,
        // so after a false result the stream can no longer be cut reliably into frames.
        return buf_.empty() && ch_->read_record(ms).empty() && !ch_->closed();
    }

    // True when the gateway closes the connection within ms.
    bool closed_within(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ch_->closed() && std::chrono::steady_clock::now() < until) {
            // A close is noticed only by reading, so this reads in slices of up to 100 ms. Data
            // sent before the close is kept and can still be taken with next().
            Bytes rec = ch_->read_record(100);
            buf_.insert(buf_.end(), rec.begin(), rec.end());
        }
        return ch_->closed();
    }

    // The live buffer, partial frames included; changing it changes what next() parses.
    Bytes &buffered() { return buf_; }

private:
    std::unique_ptr<Channel> ch_;
    uint32_t sid_;
    Bytes buf_;
};

// A connected UDP socket towards the gateway's UDP tunnel.
class UdpClient {
public:
    UdpClient(const std::string &address, uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        // Connecting a UDP socket fixes its peer, so send() needs no address and the kernel drops
        // datagrams from elsewhere.
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    }
    ~UdpClient() { ::close(fd_); }
    bool send(const Bytes &d) {
        return ::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
    }
    std::optional<Bytes> recv(int timeout_ms = 5000) {
        if (!wait_readable(fd_, timeout_ms)) {
            return std::nullopt;
        }
        // No UDP datagram is larger than this, so none is cut short. An empty datagram comes back
        // as an empty value, while nullopt means a time-out or a socket error.
        Bytes buf(65536);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        buf.resize(static_cast<size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
};

// Waits (generously) for a log record that satisfies pred.
template <typename Pred>
std::optional<RequestRecord> wait_record(const RequestLog &log, Pred pred, int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        // Each round looks through the whole snapshot from its start, so pred must be narrow
        // enough not to match a record left by an earlier step. The match is returned as a copy.
        for (const RequestRecord &r : log.snapshot()) {
            if (pred(r)) {
                return r;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace pelk::gw::test
