/*
 * Wraps the POSIX socket and name-lookup calls, and converts calendar time to milliseconds since
 * 1970. Many of the socket wrappers reduce the result to 0 or -1 and leave the reason in errno,
 * where VOS_GetSocketError reads it. The time functions build on VOS_SYS_Since1970, which takes
 * packed date and time words and returns a 64-bit count as two 32-bit halves. VOS_Tm_Now feeds it
 * the current GMT time moved forward by eight hours, and VOS_Tm_BootInSec splits that count into
 * seconds and microseconds.
 */
#include "platform/compat/vos_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

int32_t VOS_SocketInit() {
    return 0;
}

int32_t VOS_Socket(int32_t family, int32_t type, int32_t protocol) {
    return socket(family, type, protocol);
}

int32_t VOS_Bind(int32_t fd, const struct sockaddr *addr, socklen_t len) {
    return bind(fd, addr, len) == 0 ? 0 : -1;
}

int32_t VOS_Connect(int32_t fd, const struct sockaddr *addr, socklen_t len) {
    // A successful connect leaves errno untouched, so without this reset VOS_GetSocketError could
    // report an older failure.
    errno = 0;
    return connect(fd, addr, len) == 0 ? 0 : -1;
}

ssize_t VOS_Recv(int32_t fd, void *buf, size_t len, int32_t flags) {
    return recv(fd, buf, len, flags);
}

ssize_t VOS_Recvfrom(int32_t fd, void *buf, size_t len, int32_t flags, struct sockaddr *from,
                     socklen_t *fromlen) {
    return recvfrom(fd, buf, len, flags, from, fromlen);
}

ssize_t VOS_Send(int32_t fd, const void *buf, size_t len, int32_t flags) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would by default end the process.
    return send(fd, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t VOS_Sendto(int32_t fd, const void *buf, size_t len, int32_t flags,
                   const struct sockaddr *to, socklen_t tolen) {
    return sendto(fd, buf, len, flags | MSG_NOSIGNAL, to, tolen);
}

int32_t VOS_CloseSocket(int32_t fd) {
    return close(fd) == 0 ? 0 : -1;
}

int32_t VOS_Getsockname(int32_t fd, struct sockaddr *addr, socklen_t *len) {
    return getsockname(fd, addr, len) == 0 ? 0 : -1;
}

int32_t VOS_Getsockopt(int32_t fd, int32_t level, int32_t name, void *value, socklen_t *len) {
    return getsockopt(fd, level, name, value, len) == 0 ? 0 : -1;
}

int32_t VOS_Setsockopt(int32_t fd, int32_t level, int32_t name, const void *value, socklen_t len) {
    return setsockopt(fd, level, name, value, len) == 0 ? 0 : -1;
}

int32_t VOS_IoctlSocket(int32_t fd, unsigned long request, void *arg) {
    return ioctl(fd, request, arg) == 0 ? 0 : -1;
}

int32_t VOS_Select(int32_t nfds, fd_set *readfds, fd_set *writefds, fd_set *errorfds,
                   struct timeval *timeout) {
    // Passed through unreduced: the number of ready descriptors, 0 on timeout or -1 on error.
    return select(nfds, readfds, writefds, errorfds, timeout);
}

static int32_t set_nonblock_flag(int32_t fd, bool on) {
    // Reads the current flags first so that only O_NONBLOCK changes and the other status flags
    // survive.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

int32_t VOS_SetBlocking(int32_t fd) {
    return set_nonblock_flag(fd, false);
}

int32_t VOS_SetNonBlocking(int32_t fd) {
    return set_nonblock_flag(fd, true);
}

int32_t VOS_GetSocketError() {
    // errno belongs to the calling thread and later calls may overwrite it, so read it directly
    // after the failure and on the same thread.
    return errno;
}

// 1500 ms becomes 1 s and 500000 us. A value of 0 switches the timeout off, so receives wait
// indefinitely.
int32_t VOS_RcvTimeout_Set(int32_t fd, uint32_t ms) {
    struct timeval tv = {};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return VOS_Setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

namespace {

// Per-thread result of VOS_Gethostbyname: the record and the buffer its
// pointers refer to.
struct HostentStore {
    struct hostent entry;
    char buf[8192];
};
// The returned record points in here, so it stays valid only until the same thread looks up
// another name, and the caller must not free it.
thread_local HostentStore t_hostent;

}  // namespace

struct hostent *VOS_Gethostbyname(const char *name, void * /*unused*/) {
    if (name == nullptr) {
        return nullptr;
    }
    struct hostent *result = nullptr;
    int herr = 0;
    if (gethostbyname_r(name, &t_hostent.entry, t_hostent.buf, sizeof t_hostent.buf, &result,
                        &herr) != 0) {
        return nullptr;
    }
    // Still null when the lookup itself ran but found no such host.
    return result;
}

int32_t VOS_GetHostName(char *buf, size_t size) {
    return gethostname(buf, size);
}

// The address is in network byte order. Text that cannot be parsed gives 0xFFFFFFFF, while a null
// pointer gives 0.
uint32_t VOS_inet_addr(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    return inet_addr(text);
}

// Expects network byte order and a buffer of at least VOS_INET_NTOA_BUFLEN bytes.
void VOS_inet_ntoa(uint32_t addr, char *buf) {
    if (buf == nullptr) {
        return;
    }
    struct in_addr in = {};
    in.s_addr = addr;
    if (inet_ntop(AF_INET, &in, buf, VOS_INET_NTOA_BUFLEN) == nullptr) {
        buf[0] = '\0';
    }
}

uint32_t VOS_Get_OSType(char *buf, uint32_t capacity) {
    static constexpr char kOsType[] = "IOS64";
    static constexpr size_t kOsTypeLen = sizeof kOsType - 1;
    if (buf == nullptr || capacity == 0) {
        return 1;
    }
    // A buffer too small for the name is cleared, as a failed bounded copy does.
    if (capacity < kOsTypeLen) {
        std::memset(buf, 0, capacity);
        return 0;
    }
    std::memcpy(buf, kOsType, kOsTypeLen);
    return 0;
}

namespace {

constexpr uint32_t kEngineHourOffset = 8;
constexpr uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap(uint32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The local-time record: no service of this system writes it.
std::mutex g_TimeOsalLock;
vos_systime g_LmtTime = {};

}  // namespace

// date packs the year above bit 16, the month in bits 8-15 and the day in bits 0-7; time packs
// hour, minute and second the same way. 1970-01-02 01:00:00 is 1500 minutes, giving high 0 and low
// 90000000.
uint32_t VOS_SYS_Since1970(uint32_t date, uint32_t time, uint32_t millisecond, uint32_t *high,
                           uint32_t *low) {
    if (high == nullptr || low == nullptr) {
        return 1;
    }
    const uint32_t year = date >> 16;
    const uint32_t month = (date >> 8) & 0xFF;
    const uint32_t day = date & 0xFF;
    const uint32_t hour = time >> 16;
    const uint32_t minute = (time >> 8) & 0xFF;
    const uint32_t second = time & 0xFF;

    // The current year's leap day counts only from March on. 2024-03-01 gives 1 + 19723 days for
    // the full years + 59 for January and February = 19783.
    uint32_t days = (is_leap(year) && month > 2) ? 1 : 0;
    for (uint32_t y = 1970; y < year; ++y) {
        days += is_leap(y) ? 366 : 365;
    }
    for (uint32_t m = 1; m < month && m <= 12; ++m) {
        days += kMonthDays[m - 1];
    }
    days += day - 1;

    // M * 60000 + s * 1000 + ms computed in 16-bit halves so that no 32-bit
    // intermediate overflows.
    const uint32_t minutes = (days * 24 + hour) * 60 + minute;
    // a counts units of 65536 ms. For 28000000 minutes it starts at 427 * 60000 = 25620000 and b
    // is 967680000; the carry of 14765 makes a 25634765, so high is 391.
    uint32_t a = (minutes / 65536) * 60000;
    const uint32_t b = (minutes % 65536) * 60000 + second * 1000 + millisecond;
    a += b / 65536;
    *low = a * 65536 + (b % 65536);
    *high = a / 65536;
    return 0;
}

uint32_t vos_tm_engine_from_gmt(const vos_systime &now, uint32_t *high, uint32_t *low) {
    // The hour may pass 23 here; the conversion is linear, so this is UTC + 8 h.
    const uint32_t hour = now.hour + kEngineHourOffset;
    const uint32_t date = (uint32_t{now.year} << 16) | (uint32_t{now.month} << 8) | now.day;
    const uint32_t time = (hour << 16) | (uint32_t{now.minute} << 8) | now.second;
    return VOS_SYS_Since1970(date, time, now.millisecond, high, low);
}

uint32_t VOS_Tm_Now(uint32_t *high, uint32_t *low) {
    if (high == nullptr || low == nullptr) {
        return 1;
    }
    vos_systime now = {};
    if (OSAL_TimeGmtGet(&now) != 0) {
        return 1;
    }
    return vos_tm_engine_from_gmt(now, high, low);
}

uint32_t vosTimeLmtGet(vos_systime *time) {
    if (time == nullptr) {
        return 22;
    }
    std::lock_guard<std::mutex> lock(g_TimeOsalLock);
    *time = g_LmtTime;
    return 0;
}

// Counts from 1970 on the clock of VOS_Tm_Now, not from system start. Both outputs stay 0 if that
// clock cannot be read.
uint32_t VOS_Tm_BootInSec(uint32_t *seconds, uint32_t *microseconds) {
    if (seconds == nullptr || microseconds == nullptr) {
        return 1;
    }
    *seconds = 0;
    *microseconds = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    if (VOS_Tm_Now(&high, &low) != 0) {
        return 1;
    }
    // Long division by 1000 in base 65536, which avoids 64-bit arithmetic. For high 1 and low 0, a
    // is 65536 and rem is 536 * 65536 = 35127296, giving 65 * 65536 + 35127 = 4294967 seconds and
    // 296000 microseconds.
    const uint32_t a = high * 65536 + low / 65536;
    const uint32_t rem = (a % 1000) * 65536 + low % 65536;
    *seconds = (a / 1000) * 65536 + rem / 1000;
    *microseconds = (rem % 1000) * 1000;
    return 0;
}
