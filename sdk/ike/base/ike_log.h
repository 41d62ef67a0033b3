// The IKE's log wrappers and its outward calls. Every IKE line goes to log
// module 22; log_error carries an error the controller must hear of to the
// registered notify callback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ike {

inline constexpr size_t IKE_NOTIFY_MSG_LEN = 512;
inline constexpr size_t IKE_LOG_DEBUG_LEN = 512;

// The send record handed to the controller's send call: the data are a
// VOS_Malloc buffer that the send call frees, sent or not.
struct IPSC_SendMsg {
    uint8_t *pData;
    uint64_t ulLen;
    uint64_t ulFlag;  // socket flag: 1 UDP 500, 2 UDP 4500
    uint64_t ulReserved;
};

// Socket flags of the IKE's two sockets.
inline constexpr uint32_t IKE_SOCK_FLAG = 1;
inline constexpr uint32_t IKE_NAT_SOCK_FLAG = 2;

struct IKE_OUTER_FUNC_S {
    uint32_t (*pfNotify)(uint64_t code, const char *text);
    uint32_t (*pfSendPacket)(IPSC_SendMsg *msg, void *unused);
    uint32_t (*pfProcessPFK)(void *pfkey_msg);
};

extern IKE_OUTER_FUNC_S g_IKEOuterFunc;
extern char g_acIKENotifyMsg[IKE_NOTIFY_MSG_LEN];

// Debug lines of module 22, written only while debug lines are on.
void log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
// data in hex, 32 bytes a line behind header.
void log_debug_buf(const char *header, const uint8_t *data, size_t len);
void log_error(uint64_t code, const char *text);
// The error line of an entry refused for a null or out-of-range argument.
void log_invalid_parameter(const char *what, int line);
// Warnings of the certificate helpers: written as debug lines.
void log_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ike
