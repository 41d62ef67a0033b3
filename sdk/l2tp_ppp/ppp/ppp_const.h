// Numbers of the PPP client (RFC 1661, 1332, 1334, 1994, 1877): protocols,
// packet codes, buffer layout, timers and counters, and the result codes
// reported to the connection controller.
#pragma once

#include <cstddef>
#include <cstdint>

// --- Protocol numbers -------------------------------------------------------
inline constexpr uint16_t PPP_IP = 0x0021;
inline constexpr uint16_t PPP_LCP = 0xC021;
inline constexpr uint16_t PPP_PAP = 0xC023;
inline constexpr uint16_t PPP_CHAP = 0xC223;
inline constexpr uint16_t PPP_IPCP = 0x8021;
inline constexpr uint16_t PPP_LQR = 0xC025;
inline constexpr uint16_t PPP_VJ_COMP = 0x002D;
inline constexpr uint16_t PPP_IPHC = 0x0061;

// Address and Control bytes this side always writes (no HDLC framing inside
// L2TP, RFC 2661 section 5.4: the frame is the session payload as is).
inline constexpr uint8_t PPP_ALLSTATIONS = 0xFF;
inline constexpr uint8_t PPP_UI = 0x03;
inline constexpr size_t PPP_HEAD_LEN = 4;

// --- Packet codes (RFC 1661 section 5) --------------------------------------
inline constexpr uint8_t PPP_CONFREQ = 1;
inline constexpr uint8_t PPP_CONFACK = 2;
inline constexpr uint8_t PPP_CONFNAK = 3;
inline constexpr uint8_t PPP_CONFREJ = 4;
inline constexpr uint8_t PPP_TERMREQ = 5;
inline constexpr uint8_t PPP_TERMACK = 6;
inline constexpr uint8_t PPP_CODEREJ = 7;
inline constexpr uint8_t PPP_PROTREJ = 8;
inline constexpr uint8_t PPP_ECHOREQ = 9;
inline constexpr uint8_t PPP_ECHOREP = 10;
inline constexpr uint8_t PPP_DISCREQ = 11;
inline constexpr size_t PPP_PACKET_HEAD_LEN = 4;

// --- Negotiation buffers ----------------------------------------------------
// Every negotiation packet lives in one 240-byte buffer: its Code at byte 36,
// its data at byte 40, so that replies are written back in place and the
// 4-byte PPP head fits in front. A received frame is at most 200 bytes.
inline constexpr size_t PPP_NEGO_BUF_LEN = 240;
inline constexpr size_t PPP_NEGO_FRAME_OFFSET = 40;
inline constexpr size_t PPP_NEGO_PACKET_OFFSET = 36;
inline constexpr size_t PPP_NEGO_DATA_OFFSET = 40;
inline constexpr size_t PPP_NEGO_MAX_FRAME = 200;
// Room behind the data position: the most any reply may carry.
inline constexpr size_t PPP_NEGO_DATA_ROOM = PPP_NEGO_BUF_LEN - PPP_NEGO_DATA_OFFSET;
// LCP collects its Configure-Nak options in an area of this size.
inline constexpr size_t PPP_LCP_NAK_AREA = 200;
// Bytes in front of a frame handed to L2TP, for its own headers.
inline constexpr uint64_t PPP_L2TP_HEADROOM = 100;
// The first bytes of a received frame made contiguous to read its head.
inline constexpr uint64_t PPP_PULLUP_LEN = 20;

// Memory module ids: control records and negotiation buffers.
inline constexpr uint32_t PPP_MID_RECORD = 566;
inline constexpr uint32_t PPP_MID_BUFFER = 565;
inline constexpr uint32_t PPP_MID_MBUF = 0x18;

// --- Timers and counters ----------------------------------------------------
inline constexpr uint32_t PPP_RESTART_INTERVAL_MS = 3000;  // RFC 1661 4.6 Restart timer
inline constexpr int16_t PPP_MAX_RESTART = 5;              // Max-Configure and Max-Terminate
inline constexpr uint16_t PPP_MAX_NAK_LOOPS = 10;          // Max-Failure
inline constexpr uint64_t PPP_ECHO_INTERVAL_S = 10;
inline constexpr int16_t PPP_ECHO_RETRIES = 5;
inline constexpr uint32_t PPP_LOOPBACK_LIMIT = 10;  // consecutive signs of a looped line
inline constexpr uint64_t PPP_AUTH_MAX_TRANSMITS = 10;
inline constexpr uint16_t PPP_PAP_MAX_NAKS = 2;
inline constexpr uint16_t PPP_CHAP_MAX_FAILURES = 2;
inline constexpr uint64_t PPP_PAP_SERVER_WAIT_MS = 60000;
inline constexpr uint64_t PPP_AAA_WAIT_MS = 120000;
// The pause after building each Configure-Request's options.
inline constexpr uint32_t PPP_ADDCI_PAUSE_MS = 500;
inline constexpr uint64_t PPP_TIMER_TASK_ID = 825170;

// --- LCP options -------------------------------------------------------------
inline constexpr uint16_t PPP_DEFAULT_MRU = 1500;
inline constexpr uint16_t PPP_MIN_MRU = 46;  // smallest MRU this side acknowledges
inline constexpr uint16_t PPP_MIN_MRRU = 128;
inline constexpr uint8_t PPP_CHAP_MD5 = 5;

// --- Credentials --------------------------------------------------------------
inline constexpr size_t PPP_NAME_LEN = 385;    // 384 characters and the terminator
inline constexpr size_t PPP_SECRET_LEN = 129;  // 128 characters and the terminator
// What the one-byte length fields and the 200 bytes behind the headroom
// allow: a PAP request is 6 + name + password bytes, a CHAP Response
// 5 + 16 + name bytes, and neither may pass 200.
inline constexpr size_t PPP_PAP_FIELD_MAX = 255;
inline constexpr size_t PPP_PAP_CREDENTIALS_MAX = 194;
inline constexpr size_t PPP_CHAP_NAME_MAX = 179;

// --- Results reported to the controller ----------------------------------------
inline constexpr uint64_t PPP_COMPLETE_CODE = 0x4000;
inline constexpr uint64_t PPP_ERR_TIMEOUT = 0x80023;
inline constexpr uint64_t PPP_ERR_AUTH = 0x80024;
inline constexpr uint64_t PPP_ERR_TERMREQ = 0x80025;
inline constexpr uint64_t PPP_ERR_UPCHECK = 0x80026;
inline constexpr uint64_t PPP_ERR_REJECT = 0x80027;
inline constexpr uint64_t PPP_ERR_INIT = 0x80028;
inline constexpr size_t PPP_NOTIFY_TEXT_LEN = 512;
