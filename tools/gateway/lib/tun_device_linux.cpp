#include "tools/gateway/lib/tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/unique_fd.h"
#include "platform/net/vnet_header.h"
namespace pelk::gw {
namespace {

constexpr const char *kTunPath = "/dev/net/tun";
constexpr const char *kForwardingPath = "/proc/sys/net/ipv4/ip_forward";
constexpr int kTunTxQueuePackets = 2048;

bool set_address(int sock, const char *name, unsigned long request, uint32_t value) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(value);
    std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
    return ::ioctl(sock, request, &ifr) == 0;
}

std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

bool in_initial_network_namespace() {
    struct stat self {};
    struct stat init {};
    if (::stat("/proc/thread-self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0) {
        return false;
    }
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

bool has_default_route() {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::ifstream routes("/proc/thread-self/net/route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
        std::istringstream in(line);
        std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
        if (in >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask &&
            destination == "00000000" && mask == "00000000") {
            return true;
        }
    }
    return false;
}

std::unique_ptr<TunDevice> TunDevice::open(const TunSettings &s, std::string &error) {
    if (s.name.empty() || s.name.size() >= IFNAMSIZ) {
        error = "TUN name must be 1.." + std::to_string(IFNAMSIZ - 1) + " characters";
        return nullptr;
    }
    if (in_initial_network_namespace() || has_default_route()) {
        error =
            "a TUN device needs a network namespace of its own "
            "(ip netns exec NAME pelk-gateway ...)";
        return nullptr;
    }
    UniqueFd tun(::open(kTunPath, O_RDWR | O_CLOEXEC));
    if (tun.get() < 0) {
        error = errno_text(kTunPath);
        return nullptr;
    }
    ifreq ifr{};
    // Every packet crosses the device behind a header that can say "this is
    // a run of TCP segments" (the kernel's default header size): the
    // gateway hands a client's burst over as one packet. The device offers
    // no segmentation of its own, so what the kernel sends toward the
    // clients comes as single packets with their checksums done.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) {
        error = errno_text("TUNSETIFF " + s.name);
        return nullptr;
    }
    std::string name = ifr.ifr_name;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq mtu{};
    std::strncpy(mtu.ifr_name, name.c_str(), IFNAMSIZ - 1);
    mtu.ifr_mtu = static_cast<int>(s.mtu);
    if (sock.get() < 0 || !set_address(sock.get(), name.c_str(), SIOCSIFADDR, s.address) ||
        !set_address(sock.get(), name.c_str(), SIOCSIFNETMASK, s.mask) ||
        ::ioctl(sock.get(), SIOCSIFMTU, &mtu) != 0) {
        error = errno_text("configure " + name);
        return nullptr;
    }
    // Room for the bursts a fast sender behind the gateway queues toward
    // the clients before the tunnel thread reads them (as the client's own
    // device has); without it the default 500 packets are kept.
    ifreq qlen{};
    std::strncpy(qlen.ifr_name, name.c_str(), IFNAMSIZ - 1);
    qlen.ifr_qlen = kTunTxQueuePackets;
    (void)::ioctl(sock.get(), SIOCSIFTXQLEN, &qlen);
    ifreq flags{};
    std::strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &flags) != 0) {
        error = errno_text("SIOCGIFFLAGS " + name);
        return nullptr;
    }
    flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &flags) != 0) {
        error = errno_text("SIOCSIFFLAGS " + name);
        return nullptr;
    }
    // Clients reach what lies behind the gateway through this kernel.
    UniqueFd fwd(::open(kForwardingPath, O_WRONLY | O_CLOEXEC));
    if (fwd.get() < 0 || ::write(fwd.get(), "1\n", 2) != 2) {
        error = errno_text(kForwardingPath);
        return nullptr;
    }
    return std::unique_ptr<TunDevice>(new TunDevice(tun.release(), std::move(name)));
}

TunDevice::~TunDevice() {
    ::close(fd_);
}

bool TunDevice::write_packet(std::span<const uint8_t> packet, uint16_t segment_size,
                             uint16_t header_size) {
    net::VnetHeader head = net::vnet_header_for({packet, segment_size, header_size});
    iovec parts[2] = {{&head, sizeof head}, {const_cast<uint8_t *>(packet.data()), packet.size()}};
    ssize_t n;
    do {
        n = ::writev(fd_, parts, 2);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof head + packet.size());
}

ssize_t TunDevice::read_packet(std::span<uint8_t> buffer) {
    net::VnetHeader head{};
    iovec parts[2] = {{&head, sizeof head}, {buffer.data(), buffer.size()}};
    ssize_t n;
    do {
        n = ::readv(fd_, parts, 2);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof head)) {
        return n < 0 ? -1 : 0;
    }
    // The device announces no offloads, so the kernel completes every packet
    // (checksum, segmentation) before it hands it over; a header asking for
    // either is not one this gateway knows how to finish: the packet is
    // dropped.
    if (!net::vnet_complete(head)) {
        return 0;
    }
    return n - static_cast<ssize_t>(sizeof head);
}

}  // namespace pelk::gw
