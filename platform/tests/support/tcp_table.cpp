#include "platform/tests/support/tcp_table.h"

#include <cstdio>

namespace pelk_test {

std::vector<TcpEntry> TcpSocketsTo(uint16_t port) {
    std::vector<TcpEntry> out;
    // The thread's own namespace: a test may have entered one of its own.
    std::FILE *f = std::fopen("/proc/thread-self/net/tcp", "r");
    if (f == nullptr) {
        return out;
    }
    char line[512];
    (void)std::fgets(line, sizeof line, f);  // the heading
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned local_port = 0;
        unsigned remote_port = 0;
        unsigned state = 0;
        if (std::sscanf(line, " %*u: %*8x:%4x %*8x:%4x %2x", &local_port, &remote_port, &state) ==
                3 &&
            remote_port == port) {
            out.push_back({static_cast<uint16_t>(local_port), state, line});
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace pelk_test
