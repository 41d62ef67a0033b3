// Hostile-input entry of the IPsec task adapter: datagrams as the ESP socket
// receives them, through IPSEC_SOCK_Handler into the data plane and, once
// decrypted, through RecvFromIPSec (reassembly included) to L2TP.
//
// Input: one byte choosing the SA that is the pair's inbound half (bits 0-1,
// the four SAs of the data plane's entry: ESP with integrity, ESP without,
// ESP Null, AH), then datagrams as [16-bit length][that many bytes]. The
// data plane and reassembly are fresh for every input, so the fragments of
// one input meet each other. With ESP Null the input is the inner packet
// itself, so forged fragments reach reassembly.
//
// It aborts when the adapter breaks a promise: L2TP gets something that is
// not a whole, unfragmented IPv4/UDP datagram, or memory of the engine is
// left behind after the task's stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelk::ipsec::task_fuzz {

// Starts the task adapter's receive side over a fresh data plane holding the
// entry's SAs, with the chosen inbound half and L2TP replaced by a recorder.
void StartReceiveSide(uint8_t selector);
// Stops it again; aborts on leaked engine memory.
void StopReceiveSide();
// Datagrams L2TP received since the start (each a flat copy).
std::vector<std::vector<uint8_t>> TakeDelivered();

// Returns the number of datagrams L2TP received.
size_t esp_datagrams(std::span<const uint8_t> data);

// The entry's input format.
std::vector<uint8_t> Input(uint8_t selector, const std::vector<std::vector<uint8_t>> &datagrams);
// The inner IPv4/UDP datagram of the seeds (198.18.1.1:1701 -> 198.18.1.2:1701).
std::vector<uint8_t> InnerUdp(uint16_t id, size_t payload);
// The fragment of an inner datagram carrying payload bytes [offset, offset + len).
std::vector<uint8_t> InnerFragment(const std::vector<uint8_t> &datagram, size_t offset, size_t len,
                                   bool more);
// Inner packets sealed for the SA of selector, in sequence (the sequence
// numbers count up, so the replay window takes each), as the ESP socket
// receives them: whole outer IPv4 packets from the peer.
std::vector<std::vector<uint8_t>> Sealed(uint8_t selector,
                                         const std::vector<std::vector<uint8_t>> &inner);

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};
std::vector<Seed> good_inputs();

inline constexpr const char *kTarget = "ipsec_task_esp_fuzzer";

}  // namespace pelk::ipsec::task_fuzz
