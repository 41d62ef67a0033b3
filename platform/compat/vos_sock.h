// Socket wrappers, host queries and the engine's time base. The wrappers pass
// the host's descriptors, address records, flags and option names through
// unchanged and fold success and failure into 0 and -1.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "platform/core/osal_time.h"

int32_t VOS_SocketInit();
int32_t VOS_Socket(int32_t family, int32_t type, int32_t protocol);
int32_t VOS_Bind(int32_t fd, const struct sockaddr *addr, socklen_t len);
// Clears the thread's error number first, so that after -1 it belongs to this
// connect (EINPROGRESS for a non-blocking connect still under way).
int32_t VOS_Connect(int32_t fd, const struct sockaddr *addr, socklen_t len);
ssize_t VOS_Recv(int32_t fd, void *buf, size_t len, int32_t flags);
ssize_t VOS_Recvfrom(int32_t fd, void *buf, size_t len, int32_t flags, struct sockaddr *from,
                     socklen_t *fromlen);
// Sends never raise SIGPIPE: a peer that closed its side must not end the process.
ssize_t VOS_Send(int32_t fd, const void *buf, size_t len, int32_t flags);
ssize_t VOS_Sendto(int32_t fd, const void *buf, size_t len, int32_t flags,
                   const struct sockaddr *to, socklen_t tolen);
int32_t VOS_CloseSocket(int32_t fd);
int32_t VOS_Getsockname(int32_t fd, struct sockaddr *addr, socklen_t *len);
int32_t VOS_Getsockopt(int32_t fd, int32_t level, int32_t name, void *value, socklen_t *len);
int32_t VOS_Setsockopt(int32_t fd, int32_t level, int32_t name, const void *value, socklen_t len);
int32_t VOS_IoctlSocket(int32_t fd, unsigned long request, void *arg);
int32_t VOS_Select(int32_t nfds, fd_set *readfds, fd_set *writefds, fd_set *errorfds,
                   struct timeval *timeout);
int32_t VOS_SetBlocking(int32_t fd);
int32_t VOS_SetNonBlocking(int32_t fd);
// The calling thread's host error number, untranslated: callers compare it with
// the host's own constants (EINPROGRESS, EAGAIN, ...).
int32_t VOS_GetSocketError();
// Receive time-out in milliseconds (0: none) as the host's SO_RCVTIMEO.
int32_t VOS_RcvTimeout_Set(int32_t fd, uint32_t ms);

// Resolves name into storage owned by the calling thread (valid until that
// thread's next call), so that concurrent look-ups do not overwrite each
// other's result. Null for a null name or a failed look-up.
struct hostent *VOS_Gethostbyname(const char *name, void *unused);
int32_t VOS_GetHostName(char *buf, size_t size);
// Network-order IPv4 address of dotted text; all bits set for text it cannot
// read; 0 for null text.
uint32_t VOS_inet_addr(const char *text);
inline constexpr size_t VOS_INET_NTOA_BUFLEN = 16;
// Writes the dotted text of a network-order address into a 16-byte buffer.
void VOS_inet_ntoa(uint32_t addr, char *buf);
// Writes "IOS64" (no terminator) at the start of buf: the gateway protocol
// carries this operating-system name. 1 for a null buffer or capacity 0.
uint32_t VOS_Get_OSType(char *buf, uint32_t capacity);

// Engine time: milliseconds since 1970 of UTC plus a fixed 8 hours, as two
// 32-bit halves. 1 when an out pointer is null.
uint32_t VOS_Tm_Now(uint32_t *high, uint32_t *low);
// Engine time of a broken-down UTC time.
uint32_t vos_tm_engine_from_gmt(const vos_systime &gmt, uint32_t *high, uint32_t *low);
// Copies the local-time record (never written in this system: all zeros).
uint32_t vosTimeLmtGet(vos_systime *time);
// Milliseconds since 1970 of a packed date (year << 16 | month << 8 | day) and
// packed time (hour << 16 | minute << 8 | second).
uint32_t VOS_SYS_Since1970(uint32_t date, uint32_t time, uint32_t millisecond, uint32_t *high,
                           uint32_t *low);
// Engine time as whole seconds and the microseconds of the last second.
uint32_t VOS_Tm_BootInSec(uint32_t *seconds, uint32_t *microseconds);
