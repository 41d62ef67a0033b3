#include "ios_layer/network_extension/service/tun_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace pelk::ios::ne {

std::optional<TunDevice> LinuxTunFactory::create(std::string *why) {
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
        *why = std::string("/dev/net/tun: ") + std::strerror(errno);
        return std::nullopt;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "pelktun%d", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
        *why = std::string("TUNSETIFF: ") + std::strerror(errno);
        return std::nullopt;
    }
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
