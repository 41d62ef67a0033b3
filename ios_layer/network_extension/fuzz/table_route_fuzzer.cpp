// libFuzzer target: one message of the kernel's route dump as the service
// reads it to judge the routes of the tunnel's table whole and to find what
// the rules ahead of the tunnel's take. The message's length field is the
// input's size, as the receive loop hands on only whole messages.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ios_layer/network_extension/service/kernel_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::ios::ne;
    if (size < sizeof(nlmsghdr) || size > 64 * 1024) {
        return 0;
    }
    // Aligned as the receive buffer is.
    std::vector<uint32_t> buf((size + 3) / 4);
    std::memcpy(buf.data(), data, size);
    auto *h = reinterpret_cast<nlmsghdr *>(buf.data());
    h->nlmsg_len = static_cast<uint32_t>(size);
    if (const std::optional<AnyTableRoute> route = decode_table_route(h)) {
        const int bits = route->destination.family == kRuleIpv6 ? 128 : 32;
        if (route->destination.length > bits || route->message.size() != size ||
            table_route_text(*route).empty()) {
            __builtin_trap();
        }
    }
    return 0;
}
