// What the controller's files share with each other.
#pragma once

#include <cstdint>

// The IKE's mode-configuration split routes ({network, mask} pairs, network
// order) through the layer table; the result is 1 when the transaction
// exchange took place, else 0 (and no routes).
uint32_t IPSC_ModeCfgRoutes(const uint32_t **pairs, uint32_t *count);
// A host name or dotted text to a host-order address: 0, else 1.
uint32_t IPSC_Resolve(const char *text, uint32_t *host_order);
