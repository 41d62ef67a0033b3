// The informational area's hostile-input entry and the engine state it runs
// against: a ready ISAKMP SA (AES-128, HMAC-SHA1, a known SKEYID_a), one
// ready ESP SA under it, and a transaction exchange waiting for its answer.
// A received datagram goes through the whole reception pipeline into the
// readers of this area: informational NOTIFY and DELETE, heartbeats, and
// the transaction exchange's attributes. The entry first fills a leading
// HASH payload with the value the receiver expects, so that mutated
// messages reach the readers behind the hash checks too. Shared by the
// suites (truncations and bit flips of good messages) and the libFuzzer
// target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ike {

struct exchange;
struct sa;

namespace info_world {

using Bytes = std::vector<uint8_t>;

inline constexpr const char *kFuzzTarget = "ike_info_fuzzer";

inline const uint8_t kICookie[8] = {0x51, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
inline const uint8_t kRCookie[8] = {0x52, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
// The ISAKMP SA's keys: SKEYID_a, the AES-128 key and the last phase-1 IV.
inline constexpr uint8_t kSkeyidA[20] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                         0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae,
                                         0xaf, 0xb0, 0xb1, 0xb2, 0xb3, 0xb4};
inline constexpr uint8_t kAesKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                        0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
inline constexpr uint8_t kIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                    0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
// The message id of the waiting transaction exchange.
inline constexpr uint32_t kTransactionMsgId = 0x0a0b0c0d;
// The ESP SA's SPIs: the peer's (our outbound) and ours (inbound).
inline constexpr uint32_t kPeerSpi = 0xc0ffee01;
inline constexpr uint32_t kOurSpi = 0x0badf00d;

struct Payload {
    uint8_t type;
    Bytes body;  // after the generic header
};

// Builds the engine state above; the send call records into Sent() when
// recording is on.
void Start(bool record_sends);
// Frees the tables, the events and the route list.
void Stop();
// A quick mode of ours under the ISAKMP SA, its first message sent and its
// answer awaited, with ESP SPI our_spi offered as ours.
exchange *WaitingQuickMode(uint32_t our_spi);
// The SPI of the quick mode the entry below keeps waiting.
inline constexpr uint32_t kQuickSpi = 0x0badf00e;
sa *IsakmpSa();
sa *EspSa();
const std::vector<Bytes> &Sent();
// The socket flag of each datagram sent.
const std::vector<uint64_t> &SentFlags();

// A clear message under the ready ISAKMP SA's cookies.
Bytes Message(uint8_t exch_type, uint32_t msgid, const std::vector<Payload> &payloads);
// Fills the leading HASH payload (the first one) as the receiver computes
// it for the exchange type: HASH(1) over everything behind it (5), the
// ATTRIBUTE payload (6), the whole message with the hash zero (251).
// Returns false when the message has no such payload.
bool Sign(Bytes &msg);
uint8_t HashSize();

// Payload bodies.
Bytes HashBody();  // zeros, to be signed
Bytes NotifyBody(uint32_t doi, uint8_t proto, uint16_t type, const Bytes &spi, const Bytes &data);
Bytes DeleteBody(uint32_t doi, uint8_t proto, uint8_t spi_sz, uint16_t nspis, const Bytes &spis);
Bytes AttributeBody(uint8_t type, uint16_t id, const Bytes &attributes);
Bytes SeqnoBody(uint32_t seq);
// One variable attribute: type (AF clear), length, value.
Bytes VarAttribute(uint16_t type, const Bytes &value);
// A 0x7004 value with the given {address, mask} entries (dotted bytes).
Bytes RouteEntries(const std::vector<std::pair<uint32_t, uint32_t>> &entries);

struct Seed {
    std::string name;
    Bytes bytes;
};
// Good messages: a NOTIFY, DELETEs of the ESP and the ISAKMP SA, a
// transaction answer with two routes, a heartbeat, the refusal of a quick
// mode.
std::vector<Seed> SeedMessages();

}  // namespace info_world

// One datagram through the pipeline against a fresh world (with a quick
// mode waiting beside the transaction exchange); then the same
// bytes straight through the transaction exchange's attribute walker.
// 0 when the datagram was consumed without error, else 1.
int ike_info_entry(const uint8_t *data, size_t size);

}  // namespace ike
