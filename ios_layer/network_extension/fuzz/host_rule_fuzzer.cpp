// libFuzzer target: one message of the kernel's rule dump as the service
// reads it to find the rules ahead of the tunnel's and those at its numbers.
// The message's length field is the input's size, as the receive loop
// hands on only whole messages.
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ios_layer/network_extension/service/tunnel_table.h"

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
    if (const std::optional<HostRule> rule = decode_host_rule(h)) {
        const int bits = rule->family == kRuleIpv6 ? 128 : 32;
        if (rule->text.empty() || rule->destination.length > bits ||
            rule->suppress_prefixlength > 128) {
            __builtin_trap();
        }
    }
    return 0;
}
