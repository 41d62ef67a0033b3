/*
 * Keeps a table of named virtual interfaces and carries out the work on them: state and address
 * changes, packet moves, and closing. Callers pass a record whose name is looked up in
 * g_astVnicMap, and the table entry, not the record, decides state and descriptor. The packet
 * calls first refresh the record from the table and bring the interface up if it is not active
 * yet, then read or write its tunnel descriptor. Address and flag changes go to the kernel inside
 * a CauzBracket, after the interface name has passed HOSTNET_Name_Check. Closing clears the entry,
 * so later lookups of that name fail.
 */
#include "sdk/tunnel/hostnet/vnic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/compat/vos_sock.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/hostnet_rtnl.h"
#include "sdk/tunnel/hostnet/netf_dns.h"
#include "sdk/tunnel/hostnet/route_table.h"

// An empty szName marks an unused slot, so the zeroed table starts with no interfaces and lookups
// skip such slots.
VNIC_INFO_S g_astVnicMap[VNIC_MAP_SIZE] = {};

namespace {

// Multiplier and increment of the linear congruential step that spreads
// the random word over the byte a hexadecimal digit is taken from.
constexpr uint64_t kLcgMul = 1664525;
constexpr uint64_t kLcgAdd = 1013904223;

bool named(const VNIC_INFO_S *vnic) {
    return vnic != nullptr && vnic->szName[0] != '\0';
}

// An IPv4 datagram socket for interface requests, closed on every path.
struct IfSock {
    // The descriptor is -1 when the socket cannot be made, so users test it before the first
    // request; the destructor then has nothing to close.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~IfSock() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

ifreq request_for(const char *name) {
    ifreq ifr{};
    // Copies at most IFNAMSIZ - 1 bytes into the zeroed request, so the name stays terminated even
    // when it is cut.
    std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    return ifr;
}

// Shared body of VNIC_Set_Ip and VNIC_Set_Dst. The word is already in network order and goes into
// the socket address unswapped.
uint32_t set_address(int32_t sock, const char *name, const uint32_t *address, unsigned long request,
                     const char *what) {
    DDM_LOG(kVnic, kDebug, "[%lu][%s][begin]", what);
    if (address == nullptr || !HOSTNET_Name_Check(DDM_MOD_VNIC, what, name)) {
        return 1;
    }
    ifreq ifr = request_for(name);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = *address;
    // ifr_addr and ifr_dstaddr share one union in ifreq, so filling this member serves both
    // SIOCSIFADDR and SIOCSIFDSTADDR.
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    int rc;
    {
        // The inner scope ends the bracket right after the one request, before the result is
        // handled.
        const CauzBracket bracket;
        rc = ioctl(sock, request, &ifr);
    }
    if (rc != 0) {
        return 1;
    }
    DDM_LOG(kVnic, kDebug, "[%lu][%s][end]", what);
    return 0;
}

uint32_t set_address_and_mask(const char *name, const uint32_t words[2]) {
    char address[INET_ADDRSTRLEN];
    char mask[INET_ADDRSTRLEN];
    if (VNIC_LongAddrToStr(words[0], address, sizeof address) != 0 ||
        VNIC_LongAddrToStr(words[1], mask, sizeof mask) != 0) {
        return 1;
    }
    const int32_t prefix = ROUTE_Mask_PrefixLen(words[1]);
    if (prefix <= 0) {
        DDM_LOG(kVnic, kError,
                "[%lu][Set ioctl failed][reason:mask %s is not a contiguous non-zero mask]", mask);
        return 1;
    }
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "/sbin/ifconfig %s inet %s %s netmask %s", name, address,
                  address, mask);
    std::string why;
    const CauzBracket bracket;
    // The lambda makes the change through set_ipv4_address; cmd only words the same change as a
    // command line. The lambda holds why by reference, so the reason is there for the log line
    // after a failure.
    const uint32_t rc = NETF_RunChange(
        cmd, [&] { return pelk::hostnet::set_ipv4_address(name, words[0], prefix, why); });
    if (rc != 0) {
        DDM_LOG(kVnic, kError, "[%lu][Set ioctl failed][reason:%s]", why.c_str());
    }
    return rc;
}

// Both steps of a packet move: the record must name an interface of the
// table, which is brought up the first time.
bool usable_for_packets(VNIC_INFO_S *vnic) {
    // This lookup also refreshes the record's descriptor, which the packet calls use right
    // afterwards.
    if (VNIC_Get_Vnic_Info(vnic) != 0) {
        return false;
    }
    return vnic->ulState == VNIC_STATE_ACTIVE || VNIC_Nic_Active(vnic) == 0;
}

}  // namespace

uint32_t VNIC_Find_Vnic(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        return VNIC_NOT_FOUND;
    }
    for (uint32_t i = 0; i < VNIC_MAP_SIZE; ++i) {
        // The comparison stops at VNIC_NAME_SIZE, so a name that fills its field without a
        // terminator is not read past its end.
        if (g_astVnicMap[i].szName[0] != '\0' &&
            std::strncmp(g_astVnicMap[i].szName, name, VNIC_NAME_SIZE) == 0) {
            return i;
        }
    }
    return VNIC_NOT_FOUND;
}

uint32_t VNIC_Get_Vnic_Info(VNIC_INFO_S *vnic) {
    if (!named(vnic)) {
        return 1;
    }
    const uint32_t i = VNIC_Find_Vnic(vnic->szName);
    // An entry in state 0 counts as absent here, whereas VNIC_Get_Iofd still hands out its
    // descriptor. On failure the record is left as it was.
    if (i == VNIC_NOT_FOUND || g_astVnicMap[i].ulState == VNIC_STATE_NONE) {
        return 1;
    }
    vnic->ulState = g_astVnicMap[i].ulState;
    vnic->iIoFd = g_astVnicMap[i].iIoFd;
    return 0;
}

uint32_t VNIC_Get_Iofd(VNIC_INFO_S *vnic) {
    if (!named(vnic)) {
        return 1;
    }
    const uint32_t i = VNIC_Find_Vnic(vnic->szName);
    if (i == VNIC_NOT_FOUND) {
        return 1;
    }
    vnic->iIoFd = g_astVnicMap[i].iIoFd;
    return 0;
}

uint32_t VNIC_Nic_Active(VNIC_INFO_S *vnic) {
    DDM_LOG(kVnic, kInfo, "[%lu][vnic Active][Enter]");
    if (!named(vnic)) {
        return 1;
    }
    const uint32_t i = VNIC_Find_Vnic(vnic->szName);
    if (i == VNIC_NOT_FOUND) {
        return 1;
    }
    // An active entry needs no further request to the kernel; only the record is brought in line
    // with the table.
    if (g_astVnicMap[i].ulState == VNIC_STATE_ACTIVE) {
        DDM_LOG(kVnic, kDebug, "[%lu][%s has been active]", vnic->szName);
        vnic->ulState = VNIC_STATE_ACTIVE;
        return 0;
    }
    // Both states change only after the kernel accepted the flag. A failure leaves the entry as it
    // was, so the next packet call tries again.
    if (VNIC_Set_Flags(vnic, IFF_UP, 0) != 0) {
        return 1;
    }
    vnic->ulState = VNIC_STATE_ACTIVE;
    g_astVnicMap[i].ulState = VNIC_STATE_ACTIVE;
    return 0;
}

uint32_t VNIC_Set_Flags(VNIC_INFO_S *vnic, uint16_t set, uint16_t clear) {
    if (!named(vnic)) {
        return 1;
    }
    DDM_LOG(kVnic, kDebug, "[%lu][Set flags][begin]");
    if (!HOSTNET_Name_Check(DDM_MOD_VNIC, "Set flags", vnic->szName)) {
        return 1;
    }
    ifreq ifr = request_for(vnic->szName);
    const IfSock sock;
    if (sock.fd < 0) {
        DDM_LOG(kVnic, kError, "[%lu][Set falsgs failed][reason:create Socket failed]");
        return 1;
    }
    {
        // One bracket spans reading and writing the flags, because the new value is built from the
        // one just read.
        const CauzBracket bracket;
        if (ioctl(sock.fd, SIOCGIFFLAGS, &ifr) != 0) {
            DDM_LOG(kVnic, kError, "[%lu][Set falsgs failed][reason:read failed]");
            return 1;
        }
        const auto flags = static_cast<uint16_t>(ifr.ifr_flags);
        // Bits in clear go first, so a bit named in both arguments ends up set. Old flags 0x1002
        // with set 0x0001 and clear 0 give 0x1003.
        ifr.ifr_flags = static_cast<short>(static_cast<uint16_t>((flags & ~clear) | set));
        if (ioctl(sock.fd, SIOCSIFFLAGS, &ifr) != 0) {
            DDM_LOG(kVnic, kError, "[%lu][Set falsgs failed][reason:active failed]");
            return 1;
        }
    }
    DDM_LOG(kVnic, kDebug, "[%lu][Set flags][end]");
    return 0;
}

uint32_t VNIC_Get_State(const VNIC_INFO_S *vnic) {
    if (!named(vnic)) {
        return VNIC_STATE_NONE;
    }
    // Asks the host rather than the table, so the answer can differ from the entry's ulState.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return VNIC_STATE_NONE;
    }
    uint32_t state = VNIC_STATE_NONE;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_name != nullptr && i->ifa_name[0] != '\0' &&
            std::strncmp(i->ifa_name, vnic->szName, VNIC_NAME_SIZE) == 0) {
            // getifaddrs can list an interface once per address, but the flags belong to the
            // interface, so the first match is enough. Leaving by break still reaches freeifaddrs.
            state = (i->ifa_flags & IFF_UP) != 0 ? VNIC_STATE_ACTIVE : VNIC_STATE_DOWN;
            break;
        }
    }
    freeifaddrs(list);
    return state;
}

uint32_t VNIC_Set_Ip(int32_t sock, const char *name, const uint32_t *address) {
    return set_address(sock, name, address, SIOCSIFADDR, "Set ip");
}

uint32_t VNIC_Set_Dst(int32_t sock, const char *name, const uint32_t *address) {
    return set_address(sock, name, address, SIOCSIFDSTADDR, "Set mask");
}

uint32_t VNIC_Set_Ioctl(VNIC_INFO_S *vnic, uint32_t kind, const void *data) {
    if (!named(vnic) || data == nullptr) {
        return 1;
    }
    if (!HOSTNET_Name_Check(DDM_MOD_VNIC, "Set ioctl", vnic->szName)) {
        return 1;
    }
    // Kinds 1 and 2 read 4 bytes from data and kind 3 reads 8, so the caller's buffer must be that
    // long. Copying by memcpy puts no alignment demand on it.
    uint32_t words[2] = {};
    switch (kind) {
        case VNIC_IOCTL_ADDR:
        case VNIC_IOCTL_DSTADDR: {
            const IfSock sock;
            if (sock.fd < 0) {
                return 1;
            }
            std::memcpy(words, data, sizeof words[0]);
            return kind == VNIC_IOCTL_ADDR ? VNIC_Set_Ip(sock.fd, vnic->szName, words)
                                           : VNIC_Set_Dst(sock.fd, vnic->szName, words);
        }
        case VNIC_IOCTL_ADDR_MASK:
            std::memcpy(words, data, sizeof words);
            return set_address_and_mask(vnic->szName, words);
        default:
            return 1;
    }
}

uint32_t VNIC_Nic_Close(VNIC_INFO_S *vnic) {
    if (!named(vnic)) {
        return 1;
    }
    const uint32_t i = VNIC_Find_Vnic(vnic->szName);
    if (i == VNIC_NOT_FOUND) {
        return 1;
    }
    if (g_astVnicMap[i].iIoFd >= 0) {
        (void)close(g_astVnicMap[i].iIoFd);
    }
    // Zeroing empties the name and frees the slot, so a second close of the same name returns 1. A
    // caller's separate record still holds the old descriptor number, which must not be used any
    // more.
    g_astVnicMap[i] = {};
    return 0;
}

uint32_t VNIC_Exit(VNIC_INFO_S *vnic) {
    if (vnic == nullptr) {
        return 1;
    }
    // The close result is kept first, because DNS is restored even when the close fails and its
    // own result is not reported.
    const uint32_t rc = VNIC_Nic_Close(vnic);
    (void)NETF_RestoreDNS();
    return rc;
}

int32_t VNIC_Filter_Recv(VNIC_INFO_S *vnic, uint8_t *buffer, uint32_t size) {
    if (buffer == nullptr || !usable_for_packets(vnic)) {
        return -1;
    }
    return NETF_TUN_Read(vnic->iIoFd, buffer, size);
}

int32_t VNIC_Filter_Send(VNIC_INFO_S *vnic, const uint8_t *frame, uint32_t length) {
    // The length test guards the subtraction below from wrapping around. It comes after
    // activation, so a short frame can still bring the interface up before -1 is returned. A
    // 1514-byte frame passes on 1500 bytes.
    if (frame == nullptr || !usable_for_packets(vnic) || length < VNIC_LINK_HEADER_SIZE) {
        return -1;
    }
    return NETF_TUN_Write(vnic->iIoFd, frame + VNIC_LINK_HEADER_SIZE,
                          length - static_cast<uint32_t>(VNIC_LINK_HEADER_SIZE));
}

int32_t NETF_TUN_Modify_Header(int32_t n) {
    if (n <= 0) {
        return n;
    }
    // A count that covers no more than the header means no packet bytes: 4 gives 0, while 64 gives
    // 60. Error values have already been returned unchanged.
    return n <= static_cast<int32_t>(VNIC_TUN_HEADER_SIZE)
               ? 0
               : n - static_cast<int32_t>(VNIC_TUN_HEADER_SIZE);
}

uint32_t VNIC_LongAddrToStr(uint32_t address, char *text, uint32_t size) {
    if (text == nullptr) {
        return 1;
    }
    // inet_ntop fails when the text does not fit; INET_ADDRSTRLEN bytes hold every IPv4 address.
    return inet_ntop(AF_INET, &address, text, size) != nullptr ? 0 : 1;
}

char VNIC_Random() {
    uint32_t word = 0;
    const int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // A failed open or a short read leaves word at 0, and the character then depends on the
        // clock's low word alone.
        if (read(fd, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) {
            DDM_LOG(kVnic, kWarn, "[%lu][VNIC random not read]");
            word = 0;
        }
        (void)close(fd);
    }
    uint32_t high = 0;
    uint32_t low = 0;
    (void)VOS_Tm_Now(&high, &low);
    const uint32_t sum = low + word;
    // The sum may wrap at 32 bits, but the product is taken in 64 bits and cannot overflow. A sum
    // of 0 gives x = 1013904223, whose bits 24 to 31 are 60, and 60 % 10 yields '0'.
    const uint64_t x = static_cast<uint64_t>(sum) * kLcgMul + kLcgAdd;
    const auto c = static_cast<uint8_t>(x >> 24);
    // The branches fold every byte value into a hexadecimal digit: below 65 a decimal digit, 65 to
    // 69 an upper-case letter, the rest a lower-case one. Byte 65 gives 'F' (65 % 6 = 5), byte 70
    // gives 'e', and 'a' to 'f' pass unchanged.
    if (c < 'A') {
        return static_cast<char>('0' + c % 10);
    }
    if (c < 'F') {
        return static_cast<char>('A' + c % 6);
    }
    if (c < 'a' || c > 'f') {
        return static_cast<char>('a' + c % 6);
    }
    return static_cast<char>(c);
}

uint32_t VNIC_Get_VnicMac(uint8_t *mac) {
    if (mac == nullptr) {
        return 1;
    }
    uint8_t made[VNIC_MAC_SIZE] = {0x00, 0xFF};
    for (size_t i = 2; i < VNIC_MAC_SIZE; ++i) {
        // The byte stored is the character's code, not the digit's value: '7' becomes 0x37. The
        // last four bytes therefore lie in 0x30-0x39, 0x41-0x46 or 0x61-0x66.
        made[i] = static_cast<uint8_t>(VNIC_Random());
    }
    std::memcpy(mac, made, sizeof made);
    return 0;
}
