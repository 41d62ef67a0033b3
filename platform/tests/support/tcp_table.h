// The kernel's table of TCP sockets of the calling thread's network
// namespace (/proc/self/net/tcp), as tests read it to see which connections
// a program holds open or is still making.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelk_test {

// States as the table writes them (include/net/tcp_states.h).
inline constexpr unsigned kTcpSynSent = 0x02;
inline constexpr unsigned kTcpTimeWait = 0x06;
inline constexpr unsigned kTcpClose = 0x07;

struct TcpEntry {
    uint16_t local_port = 0;
    unsigned state = 0;
    std::string line;  // the table's line, for a failure's message
};

// The IPv4 TCP sockets whose remote port is `port`.
std::vector<TcpEntry> TcpSocketsTo(uint16_t port);

}  // namespace pelk_test
