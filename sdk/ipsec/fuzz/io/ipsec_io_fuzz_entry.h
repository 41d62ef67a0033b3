// Hostile-input entry of the IPsec data plane, and the pieces the data
// plane's tests share with it: PF_KEY requests as the IKE builds them, a
// "peer" that seals and opens ESP with the keys of one SA outside the SA
// database, IPv4 packet builders, and recorders for the data plane's slots.
//
// The entry feeds a received IPv4 packet to IPSEC_ProcessDataUp with a fresh
// data plane holding four inbound SAs: ESP AES-128 with HMAC-SHA1-96 (the
// integrity check stops forged packets), ESP AES-128 without integrity
// (forged packets reach decryption, padding and the inner header), ESP Null
// without integrity (the input is the plaintext itself) and AH with
// HMAC-SHA1-96 (the header and option checks before the ICV). It aborts when the data
// plane breaks a promise: a delivered packet that is not a whole IPv4 packet,
// or memory of the engine left behind.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sdk/ipsc_base/base/pfkey_records.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsec/sadb/ipsec_sadb.h"
#include "sdk/ipsec/sadb/ipsec_state.h"

namespace pelk::ipsec::testing {

// Addresses of the tests (198.18.0.0/15), network order.
uint32_t Addr(const char *dotted);
inline const char *const kLocal = "198.18.0.2";
inline const char *const kPeer = "198.18.0.1";

struct SaSpec {
    uint32_t spi = 0;  // host order
    uint8_t enc = 0;   // ESP cipher id
    std::vector<uint8_t> enc_key;
    uint8_t auth = 0;  // integrity id, 0 none
    std::vector<uint8_t> auth_key;
    uint8_t satype = IPSEC_SATYPE_ESP;
};

// An add request as the IKE builds it: ESP, UDP-encapsulated tunnel.
IKE_PFKEY_MSG_S MakeAdd(const SaSpec &sa_def, uint32_t src, uint32_t dst,
                        uint64_t flags = IPSEC_PFKEY_FLAG_UDP_TUNNEL, uint8_t satype = 2);
IKE_PFKEY_MSG_S MakeFill(uint32_t spi, uint32_t dst, bool inbound, uint16_t port = 4500,
                         uint8_t satype = 2);
IKE_PFKEY_MSG_S MakeDelete(uint32_t spi, uint32_t src, uint32_t dst, uint8_t satype = 2,
                           uint64_t flags = 0);
IKE_PFKEY_MSG_S MakeGroup(uint32_t spi1, uint32_t spi2, uint32_t dst, uint8_t satype1 = 2,
                          uint8_t satype2 = 2);
IKE_PFKEY_ADDR_S SockAddr(uint32_t addr);

// One side of an SA outside the SA database: seals inner packets into
// tunnel-mode ESP packets (outer IPv4 header first) and opens them again.
class Peer {
public:
    Peer(const SaSpec &sa_def, uint32_t src, uint32_t dst);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool ok() const { return ok_; }
    tdb &sa() { return sa_; }
    // The whole outer packet, or empty on failure.
    std::vector<uint8_t> Seal(const std::vector<uint8_t> &inner);
    // The inner packet of an ESP packet (outer header included), or empty.
    std::vector<uint8_t> Open(const std::vector<uint8_t> &outer);

private:
    tdb sa_{};
    bool ok_ = false;
};

// An IPv4/UDP packet with correct checksums.
std::vector<uint8_t> UdpPacket(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                               const std::vector<uint8_t> &payload, uint8_t flags_hi = 0);
std::vector<uint8_t> Flat(const MBUF *m);
MBUF *ToMbuf(const std::vector<uint8_t> &bytes, uint64_t headroom = 64);

// Records of the data plane's slots, guarded for threaded tests.
struct Sent {
    std::vector<uint8_t> bytes;
    uint64_t flag;
};
struct Recorders {
    std::vector<Sent> sent;
    std::vector<std::vector<uint8_t>> received;
    std::vector<IPSEC_PFKEY_NOTIFY_S> notices;
    std::vector<uint32_t> completes;
};
// Binds the send and notice slots to recorders and registers the receive
// and complete up-calls; Init the module with a kind-4 configuration.
void InstallRecorders();
Recorders TakeRecords();
// The send slot's answer from now on (0 success).
void SetSendResult(uint32_t result);
IPSEC_CFG_S DefaultConfig();

// The entry's three SAs and their keys.
std::vector<SaSpec> EntrySas();
// First byte: bits 0-1 pick the SA that is the pair's inbound half; bit 7
// set: the rest is the whole IPv4 packet, clear: the rest is the ESP or AH
// part behind a correct outer header. Returns the packets delivered.
size_t packet_input(std::span<const uint8_t> data);

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
// Good inputs: packets each SA accepts, sealed by its peer.
// An AH packet for sa_def behind the entry's own outer header.
std::vector<uint8_t> AhSeal(const SaSpec &sa_def, const std::vector<uint8_t> &inner);
std::vector<Seed> good_inputs();

inline constexpr const char *kTarget = "ipsec_input_fuzzer";

}  // namespace pelk::ipsec::testing
