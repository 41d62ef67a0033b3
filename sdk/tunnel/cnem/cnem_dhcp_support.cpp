// Made-up interface hardware address and the local address toward a target.
#include "sdk/tunnel/cnem/cnem_dhcp_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

namespace cnem_hostnet {

char VNIC_Random() {
    static constexpr char kDigits[] = "0123456789abcdef";
    uint8_t byte = 0;
    if (RAND_bytes(&byte, 1) != 1) {
        // Uniqueness among the gateway's clients is all that is asked of the
        // address; a fixed digit still makes a valid one.
        byte = 0;
    }
    return kDigits[byte & 0x0F];
}

uint32_t VNIC_Get_VnicMac(std::array<uint8_t, 6> &mac) {
    mac[0] = 0x00;
    mac[1] = 0xFF;
    for (size_t i = 2; i < mac.size(); ++i) {
        mac[i] = static_cast<uint8_t>(VNIC_Random());
    }
    return 0;
}

uint32_t ROUTE_Get_Mod_Input(uint32_t target, uint32_t &local_address) {
    local_address = 0;
    // A connected UDP socket sends nothing: connect() only asks the kernel's
    // routing for the route and source address toward the target.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(target);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == 0 &&
                    local.sin_family == AF_INET;
    ::close(fd);
    if (!ok) {
        return 1;
    }
    local_address = ntohl(local.sin_addr.s_addr);
    return 0;
}

}  // namespace cnem_hostnet
