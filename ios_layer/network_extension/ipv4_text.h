// IPv4 addresses and masks in their dotted form. The extension hands its
// tunnel settings over as text, and the service must read exactly one
// meaning out of each: four decimal parts, no leading zeros (which other
// readers take as octal), no spaces, signs or shortened forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelk::ios {

// The address of "a.b.c.d" with a as the most significant byte; nullopt for
// anything else.
std::optional<uint32_t> parse_ipv4(std::string_view text);

// "a.b.c.d" of an address (most significant byte first).
std::string format_ipv4(uint32_t address);

// The prefix length of a contiguous mask (ones, then zeros); nullopt for a
// mask with a hole in it.
std::optional<int> mask_prefix_length(uint32_t mask);

// The mask of a prefix length (0 to 32).
uint32_t prefix_mask(int prefix_length);

// Addresses a host may use as its own or as a peer's: not 0.0.0.0/8,
// loopback, link-local, multicast, the reserved class E or broadcast.
bool is_unicast_ipv4(uint32_t address);

}  // namespace pelk::ios
