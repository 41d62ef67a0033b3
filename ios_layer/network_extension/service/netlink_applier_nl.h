// What the applier's files share of it: its rtnetlink socket, and libnl's
// error texts.
#pragma once

#include <netlink/netlink.h>

#include <string>

#include "ios_layer/network_extension/service/netlink_applier.h"

namespace pelk::ios::ne {

inline std::string nl_error(int err) {
    return nl_geterror(err);
}

struct LinuxNetworkApplier::Netlink {
    Netlink() : sock(nl_socket_alloc()) {
        if (sock != nullptr && nl_connect(sock, NETLINK_ROUTE) != 0) {
            nl_socket_free(sock);
            sock = nullptr;
        }
    }
    ~Netlink() {
        if (sock != nullptr) {
            nl_socket_free(sock);
        }
    }
    Netlink(const Netlink &) = delete;
    Netlink &operator=(const Netlink &) = delete;

    nl_sock *sock;
};

}  // namespace pelk::ios::ne
