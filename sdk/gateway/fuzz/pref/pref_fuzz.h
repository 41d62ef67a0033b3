// Fuzz entries of the gateway preference: the first-connect reply as a site
// probe receives it, and a reply body as the link selection reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pref_fuzz {

// The reply stream: the 16-byte message head, then the body of the length
// the head names (cut short when fewer bytes arrive), stored into a site slot
// and taken as the best site's result, its certificate filter handed to the
// certificate helpers. 1 when the reply was stored.
int firstconn_reply(const uint8_t *data, size_t size);

// A reply body stored for the one configured site, then the link selection
// for that site: with link backup off the site itself is the answer, with it
// on only the link table is counted (the race would connect to the links).
// 1 when the body was stored.
int linksel_reply(const uint8_t *data, size_t size);

// The address of the one site the link selection entry configures.
inline constexpr const char *kSiteAddress = "198.18.0.9";

}  // namespace pref_fuzz
