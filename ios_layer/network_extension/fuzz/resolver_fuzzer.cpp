// libFuzzer target: the nameserver lines of a resolver file, which a DHCP
// server's lease fills through the DHCP client's script. Every server read
// prints back as a line that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ios_layer/network_extension/service/resolver_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::ios::ne;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const NameServer &server : resolver_nameservers(text)) {
        const std::vector<NameServer> again =
            resolver_nameservers("nameserver " + name_server_text(server) + "\n");
        if (again.size() != 1 || again.front() != server) {
            __builtin_trap();
        }
    }
    ResolverGuard guard;
    bool over_bound = false;
    if (guard.take_new(text, &over_bound).size() > kResolverServersAsked) {
        __builtin_trap();
    }
    return 0;
}
