// The first-connect exchange on the wire: the 340-byte request, the 16-byte
// message head in front of both directions, and the reply body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sdk/gateway/pref/pref_types.h"

inline constexpr size_t NEM_HEAD_SIZE = 16;
inline constexpr uint8_t NEM_CMD_MARK1[4] = {0xFE, 0xFC, 0xEF, 0xBE};
inline constexpr uint8_t NEM_CMD_MARK2[4] = {0xC1, 0x92, 0xA4, 0xD6};
inline constexpr uint32_t NEM_SESSION_FIRSTCONN = 0xFFFFFFFF;
inline constexpr uint16_t NEM_CMD_FIRSTCONN = 29;

inline constexpr size_t FIRSTCONN_OSTYPE_SIZE = 64;
inline constexpr size_t FIRSTCONN_DOMAIN_SIZE = 256;
inline constexpr size_t FIRSTCONN_PAYLOAD_SIZE = FIRSTCONN_OSTYPE_SIZE + FIRSTCONN_DOMAIN_SIZE + 4;
inline constexpr size_t FIRSTCONN_REQUEST_SIZE = NEM_HEAD_SIZE + FIRSTCONN_PAYLOAD_SIZE;
static_assert(FIRSTCONN_REQUEST_SIZE == 340);

// The two body lengths a gateway may answer with.
inline constexpr uint32_t FIRSTCONN_BODY_SHORT = 520;
inline constexpr uint32_t FIRSTCONN_BODY_LONG = 776;

struct FirstConnRequest {
    char aucOSType[FIRSTCONN_OSTYPE_SIZE];
    char aucDomainName[FIRSTCONN_DOMAIN_SIZE];
};

// Builds the request into `packet` (at least 340 bytes): 0, or 1 for a
// missing argument.
uint32_t SITE_FirstConn_RequestPack(const FirstConnRequest *fields, uint8_t *packet,
                                    uint32_t *length);

enum class NemHeadCheck {
    kOk,
    kShort,
    kBadMarks,
    kBadType,
};

// Checks a received head (exactly 16 bytes) and gives the body length and
// the command type it names.
NemHeadCheck pref_parse_head(std::span<const uint8_t> head, uint16_t &cmd_type, uint32_t &body_len);

// Reads a body of exactly 520 or 776 bytes into `out` (zeroed first) with
// every listed word turned to host order. False for any other length.
bool pref_parse_body(std::span<const uint8_t> body, FirstConnReply &out);
