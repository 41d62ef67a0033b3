// The transaction exchange (exchange type 6) between phase 1 and quick
// mode: mode configuration asks the gateway for the private attribute
// 0x7004, whose answer lists split routes as 14-byte entries {IPv4
// address, mask, 6 bytes unused}. The routes land in g_stModeCfgRouteInfo
// and g_ulModeCfgRouteNum for the controller's route set-up, which frees
// them (IKE_ModeCfg_FreeRoutes) at stop.
//
// Messages: HASH | ATTRIBUTE(REQUEST) out, HASH | ATTRIBUTE(REPLY) in, each
// HASH = prf(SKEYID_a, M-ID | ATTRIBUTE payload).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

struct message;

// One split route, network = address AND mask; both in network order.
struct IKE_MODECFG_ROUTE_S {
    uint32_t ulNetwork;
    uint32_t ulMask;
};

struct IKE_MODECFG_BUFF_S {
    uint8_t *pucBuf;
    uint32_t ulLen;
};

inline constexpr uint16_t MODECFG_ATTR_ROUTES = 0x7004;
inline constexpr uint8_t MODECFG_TYPE_REQUEST = 1;
inline constexpr uint8_t MODECFG_TYPE_REPLY = 2;
inline constexpr uint32_t MODECFG_ROUTE_ENTRY_LEN = 14;
inline constexpr uint32_t MODECFG_ROUTE_MAX = 64;
// The working buffer: the most attribute bytes one answer may carry.
inline constexpr uint32_t MODECFG_BUFF_LEN = 1024;
inline constexpr uint32_t MODECFG_REQUEST_LEN = 12;

// The routes of the last answer (heap array) and their number.
extern IKE_MODECFG_ROUTE_S *g_stModeCfgRouteInfo;
extern uint32_t g_ulModeCfgRouteNum;
// Holds a copy of the answer's attribute bytes while they are parsed.
extern IKE_MODECFG_BUFF_S g_stIKEModeCfgBuff;

// The exchange's steps: 0 sends the request, 1 takes the answer.
int initiator_send_HASH_ATTR(message *msg);
int initiator_recv_HASH_ATTR(message *msg);

int IKE_ModeCfg_Request(message *msg);
int IKE_Fill_In_Trasaction_Hash(message *msg);
int IKE_ModeCfg_Parse(message *msg);
int IKE_ModeCfg_Attribute_Map(const uint8_t *attributes, uint32_t length);
int IKE_ModeCfg_Attribute_Process(uint16_t type, const uint8_t *value, uint32_t length);

// Frees the route list and clears its count.
void IKE_ModeCfg_FreeRoutes();

// Registers the steps as the IPsec DOI's transaction-exchange table.
void modecfg_init();

}  // namespace ike
