#include "ios_layer/network_extension/service/tun_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace pelk::ios::ne {
namespace {

// Packets the kernel may queue for the extension to read. A TUN device
// releases each packet from its sender's accounting as it queues it, so a
// TCP sender behind the tunnel gets no back-pressure from a slow read and
// only learns of one from a drop at a full queue: the default 500 packets
// are about 14 ms of one stream at 400 Mbit/s, less than one pass of the
// extension's reader through a burst when other work holds its core, and
// every drop halves the stream's window.
constexpr int kTunTxQueuePackets = 2048;

// Sets the device's queue length; a failure leaves the default in place
// (the tunnel works, only with more drops under load).
void set_tx_queue(const char (&name)[IFNAMSIZ]) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) {
        return;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_qlen = kTunTxQueuePackets;
    (void)::ioctl(s.get(), SIOCSIFTXQLEN, &ifr);
}

}  // namespace

std::optional<TunDevice> LinuxTunFactory::create(std::string *why) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
        *why = std::string("/dev/net/tun: ") + std::strerror(errno);
        return std::nullopt;
    }
    ifreq ifr{};
    // A virtio-net header in front of every packet (the kernel's default
    // size), so that the extension can hand a burst of one TCP stream's
    // segments to the kernel as one packet; the device announces no
    // offloads of its own, so what it hands the extension comes whole.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, "pelktun%d", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
        *why = std::string("TUNSETIFF: ") + std::strerror(errno);
        return std::nullopt;
    }
    set_tx_queue(ifr.ifr_name);
    TunDevice tun;
    tun.name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    tun.ifindex = static_cast<int>(::if_nametoindex(tun.name.c_str()));
    if (tun.ifindex == 0) {
        *why = tun.name + ": no interface index: " + std::strerror(errno);
        return std::nullopt;
    }
    tun.fd = std::move(fd);
    return tun;
}

}  // namespace pelk::ios::ne
