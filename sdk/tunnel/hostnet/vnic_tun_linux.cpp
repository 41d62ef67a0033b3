// TUN devices on Linux: creating the interface, and the packet-information
// header (struct tun_pi) in front of every packet on its descriptor.
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/vnic.h"

namespace {

constexpr const char *kTunPath = "/dev/net/tun";
// The kernel numbers the interface when the record brings no name.
constexpr const char *kTunTemplate = "pelktun%d";
constexpr uint32_t kHostMask = 0xFFFFFFFFu;
constexpr uint8_t kIpv6Version = 6;

uint32_t init_failed(const char *why, int err) {
    DDM_LOG(kVnic, kError, "[%lu][vnic init failed][reason:%s: %s]", why, std::strerror(err));
    return 1;
}

// Opens the TUN device; the descriptor, or -1 with errno set.
int open_tun(const char *name, char (&created)[IFNAMSIZ]) {
    const int fd = open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr{};
    // With the packet-information header: each packet says its protocol.
    ifr.ifr_flags = IFF_TUN;
    std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int err = errno;
        (void)close(fd);
        errno = err;
        return -1;
    }
    std::memcpy(created, ifr.ifr_name, IFNAMSIZ);
    created[IFNAMSIZ - 1] = '\0';
    return fd;
}

uint32_t free_slot() {
    for (uint32_t i = 0; i < VNIC_MAP_SIZE; ++i) {
        if (g_astVnicMap[i].szName[0] == '\0') {
            return i;
        }
    }
    return VNIC_NOT_FOUND;
}

}  // namespace

uint32_t VNIC_Init_Vic(VNIC_INFO_S *vnic) {
    if (vnic == nullptr) {
        return 1;
    }
    const bool kernel_names = vnic->szName[0] == '\0';
    if (!kernel_names && !HOSTNET_Name_Check(DDM_MOD_VNIC, "vnic init", vnic->szName)) {
        return 1;
    }
    const uint32_t known = VNIC_Find_Vnic(vnic->szName);
    if (known != VNIC_NOT_FOUND) {
        DDM_LOG(kVnic, kInfo, "[%lu][vnic init][%s exists]", vnic->szName);
        vnic->iIoFd = g_astVnicMap[known].iIoFd;
        vnic->iChannelFd = g_astVnicMap[known].iChannelFd;
        vnic->ulState = g_astVnicMap[known].ulState;
        return 0;
    }
    const uint32_t slot = free_slot();
    if (slot == VNIC_NOT_FOUND) {
        DDM_LOG(kVnic, kError, "[%lu][vnic init failed][reason:table full]");
        return 1;
    }
    char created[IFNAMSIZ] = {};
    const int fd = open_tun(kernel_names ? kTunTemplate : vnic->szName, created);
    if (fd < 0) {
        return init_failed(kTunPath, errno);
    }
    VNIC_INFO_S &entry = g_astVnicMap[slot];
    entry = *vnic;
    std::memset(entry.szName, 0, sizeof entry.szName);
    std::memcpy(entry.szName, created, strnlen(created, IFNAMSIZ - 1));
    entry.iIoFd = fd;
    entry.iChannelFd = fd;
    entry.ulState = VNIC_STATE_NONE;
    std::memcpy(vnic->szName, entry.szName, sizeof vnic->szName);
    vnic->iIoFd = fd;
    vnic->iChannelFd = fd;
    vnic->ulState = VNIC_STATE_NONE;
    if (vnic->ulIpAddr != 0) {
        const uint32_t words[2] = {vnic->ulIpAddr, vnic->ulMask != 0 ? vnic->ulMask : kHostMask};
        if (VNIC_Set_Ioctl(vnic, VNIC_IOCTL_ADDR_MASK, words) != 0 || VNIC_Nic_Active(vnic) != 0) {
            DDM_LOG(kVnic, kError,
                    "[%lu][vnic init failed][reason:%s cannot take its address or come up]",
                    entry.szName);
            (void)VNIC_Nic_Close(vnic);
            vnic->iIoFd = 0;
            vnic->iChannelFd = 0;
            vnic->ulState = VNIC_STATE_NONE;
            return 1;
        }
    }
    DDM_LOG(kVnic, kInfo, "[%lu][vnic init][%s created]", entry.szName);
    return 0;
}

int32_t NETF_TUN_Read(int32_t fd, uint8_t *buffer, uint32_t size) {
    if (buffer == nullptr) {
        return -1;
    }
    uint8_t header[VNIC_TUN_HEADER_SIZE] = {};
    iovec parts[2] = {{header, sizeof header},
                      {buffer, size > INT_MAX - sizeof header ? INT_MAX - sizeof header : size}};
    const ssize_t n = readv(fd, parts, 2);
    if (n < 0) {
        return -1;
    }
    if (n >= static_cast<ssize_t>(sizeof header)) {
        pelk::ByteReader r(header, sizeof header);
        uint16_t flags = 0;  // host order, as the driver writes it
        if (!r.read_bytes(&flags, sizeof flags)) {
            return -1;
        }
        if ((flags & TUN_PKT_STRIP) != 0) {
            DDM_LOG(kVnic, kError,
                    "[%lu][tun read failed][reason:packet longer than the buffer of %u bytes]",
                    size);
            return -1;
        }
    }
    return NETF_TUN_Modify_Header(static_cast<int32_t>(n));
}

int32_t NETF_TUN_Write(int32_t fd, const uint8_t *packet, uint32_t length) {
    if (packet == nullptr) {
        return -1;
    }
    pelk::ByteReader r(packet, length);
    uint8_t first = 0;
    const bool v6 = r.read_u8(first) && (first >> 4) == kIpv6Version;
    pelk::ByteWriter w;
    w.u16be(0);
    w.u16be(v6 ? ETH_P_IPV6 : ETH_P_IP);
    const std::vector<uint8_t> &header = w.data();
    iovec parts[2] = {{const_cast<uint8_t *>(header.data()), header.size()},
                      {const_cast<uint8_t *>(packet), length}};
    const ssize_t n = writev(fd, parts, 2);
    if (n < 0) {
        return -1;
    }
    return NETF_TUN_Modify_Header(n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n));
}

uint32_t NIC_Get_MacAddress(uint32_t address, uint8_t *mac) {
    if (mac == nullptr) {
        return 1;
    }
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return 1;
    }
    const char *name = nullptr;
    for (ifaddrs *i = list; i != nullptr && name == nullptr; i = i->ifa_next) {
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address) {
            name = i->ifa_name;
        }
    }
    uint32_t rc = 1;
    for (ifaddrs *i = list; i != nullptr && name != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET ||
            std::strcmp(i->ifa_name, name) != 0) {
            continue;
        }
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        if (ll->sll_halen == VNIC_MAC_SIZE) {
            std::memcpy(mac, ll->sll_addr, VNIC_MAC_SIZE);
            rc = 0;
        }
        break;
    }
    freeifaddrs(list);
    return rc;
}
