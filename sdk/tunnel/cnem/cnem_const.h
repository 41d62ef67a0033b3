// Numbers of the tunnel module CNEM: its module, task and request numbers,
// the tunnel statuses and the status messages that drive the state machine,
// the error reasons with the result codes they report, and the sizes of the
// packet buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/core/tskm/tskm.h"
#include "sdk/tunnel/codec/cnem_frame_const.h"

// Module 5 on task type 3, allowed in the client states Biz and Logout.
inline constexpr uint32_t CNEM_BIZTYPE = SCHED_MOD_CNEM;
inline constexpr uint32_t CNEM_TASK_TYPE = TSKM_TYPE_CNEM;
// Engine memory of the module is allocated under its id.
inline constexpr uint32_t CNEM_MID = CNEM_BIZTYPE;

// Requests (ioctls), both allowed in the client state Biz only.
inline constexpr uint32_t CNEM_IOCTL_START = WSDK_IOCTL_CNEM_START;
inline constexpr uint32_t CNEM_IOCTL_STOP = WSDK_IOCTL_CNEM_STOP;

// First word of the messages the module's task receives.
inline constexpr uint32_t CNEM_KIND_RPC = SCHED_MSG_RPC;
inline constexpr uint32_t CNEM_KIND_BIZCTL = SCHED_MSG_BIZCTL;
inline constexpr uint32_t CNEM_KIND_STATUS = SCHED_MSG_CNEM_STATUS;
// Business-control codes of the logout's exit protocol: the module is told
// to stop and answers that its state changed (its slot has ended).
inline constexpr uint32_t CNEM_BIZCTL_STOP = BIZCTL_EXIT_NOTICE;
inline constexpr uint32_t CNEM_BIZCTL_STOPPED = BIZCTL_STATUS_UPDATE;
// The module answers the stop as the authentication module, which began the
// exit.
inline constexpr uint32_t CNEM_BIZCTL_ANSWER_SOURCE = SCHED_MOD_AUTH;

// Tunnel status (the context's status field).
enum CnemStatus : uint32_t {
    CNEM_SM_PUSHCOND_INIT = 0,
    CNEM_SM_SSL_CONN_OK = 20,
    CNEM_SM_UDPS_CONN_OK = 21,
    CNEM_SM_GETVIP_REQ = 120,
    CNEM_SM_GETVIP_OK = 121,
    CNEM_SM_IP_UNAVAILABLE = 122,
    CNEM_SM_GETACL_REQ = 125,
    CNEM_SM_GETACL_OK = 126,
    CNEM_SM_GETKEY_REQ = 130,
    CNEM_SM_GETKEY_OK = 131,
    CNEM_SM_GETPORT_REQ = 135,
    CNEM_SM_GETPORT_OK = 136,
    CNEM_SM_UDP_DETECT_OK = 141,
    CNEM_SM_NEM_START_OK = 145,
    CNEM_SM_RECONNECT_OK = 161,
};

// Status messages the module posts to its own task.
enum CnemStatusMsgNo : uint32_t {
    CNEM_MSG_SSL_CREATE = 0,
    CNEM_MSG_ACL_REQ = 1,
    CNEM_MSG_UDP_PORT_REQ = 2,
    CNEM_MSG_UDP_KEY_REQ = 3,
    CNEM_MSG_UDPS_CREATE = 4,
    CNEM_MSG_UDP_DETECT = 5,
    CNEM_MSG_VIP_REQ = 6,
    CNEM_MSG_DHCP_REQUEST = 7,
    CNEM_MSG_DHCP_START = 8,
    CNEM_MSG_DHCP_REPLY = 9,
    CNEM_MSG_NEM_INFO = 10,
    CNEM_MSG_GET_VIP_FAILED = 11,
    CNEM_MSG_KEEPALIVE = 12,
    CNEM_MSG_ERR = 13,
    CNEM_MSG_RECONNECT_OK = 14,
    // The running tunnel's TLS connection is known to be closed.
    CNEM_MSG_CHANNEL_LOST = 15,
    CNEM_MSG_NUM = 16,
};

// Error reasons (the context's error reason field).
enum CnemErrReason : uint32_t {
    CNEM_ERR_START_FAILED = 0,
    CNEM_ERR_KICKOUT = 2,
    CNEM_ERR_RECONNECT_FAILED = 3,
    CNEM_ERR_UDPS_FAILED = 4,
    CNEM_ERR_VNIC = 5,
    CNEM_ERR_DHCP_RELET = 6,
};

// Message types and codes of the results the module reports.
inline constexpr uint32_t CNEM_MSGTYPE_START = CLIENT_MSGTYPE_TUNNEL;
inline constexpr uint32_t CNEM_MSGTYPE_SESSION = CLIENT_MSGTYPE_TUNNEL_ERROR;
inline constexpr uint32_t CNEM_CODE_START_FAILED = 0x70001;
inline constexpr uint32_t CNEM_CODE_UDPS_FAILED = 0x70002;
inline constexpr uint32_t CNEM_CODE_STOPPED = 0x70003;
inline constexpr uint32_t CNEM_CODE_STOP_FAILED = 0x70004;
inline constexpr uint32_t CNEM_CODE_KICKOUT = 0xB0000;
inline constexpr uint32_t CNEM_CODE_RECONNECT_FAILED = 0xB0002;
inline constexpr uint32_t CNEM_CODE_VNIC = 0xB0003;
inline constexpr uint32_t CNEM_CODE_DHCP_RELET = 0xB0004;

// Tunnelmode (client option 17), the profile's transfer mode; no other value
// is valid. Every mode but the first carries data in the UDP tunnel
// (TransMode 3); only the adaptive one falls back to TLS when UDP does not
// pass.
enum CnemTunnelmode : uint32_t {
    CNEM_TUNNELMODE_TLS = 0,       // TLS frames only ("reliable")
    CNEM_TUNNELMODE_QUICK = 1,     // UDP ("quick")
    CNEM_TUNNELMODE_ADAPTIVE = 2,  // UDP, else TLS ("adaptive")
    CNEM_TUNNELMODE_UDP = 3,       // UDP; no profile chooses it
};
inline constexpr uint32_t CNEM_TUNNELMODE_MAX = CNEM_TUNNELMODE_UDP;

// Every packet buffer holds one whole frame.
inline constexpr size_t CNEM_PACKET_BUF_SIZE = CNEM_FRAME_MAX;
// An inbound data frame is handed on from its third byte: the receiver finds
// the packet 14 bytes into what it gets.
inline constexpr size_t CNEM_VNIC_FRAME_OFFSET = 2;
inline constexpr size_t CNEM_VNIC_PACKET_OFFSET = CNEM_MSG_HEAD_SIZE - CNEM_VNIC_FRAME_OFFSET;
// The shortest IPv4 packet (RFC 791 section 3.1: a 20-byte header); a data
// frame that cannot hold one carries no packet.
inline constexpr size_t CNEM_IPV4_HEADER_MIN = 20;
inline constexpr size_t CNEM_DATA_FRAME_MIN = CNEM_MSG_HEAD_SIZE + CNEM_IPV4_HEADER_MIN;
