#include "sdk/gateway/fuzz/netc/route_fuzz.h"

#include <string>
#include <string_view>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/gateway/netc/netc_route_facts.h"

namespace route_fuzz {

int route_tables(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const bool ipv4 = netc_ipv4_table_has_default(text);
    const bool ipv6 = netc_ipv6_table_has_default(text);
    // A default route is written as an all-zero destination of the
    // address's full width.
    PELK_FUZZ_CHECK(!ipv4 || text.find(std::string(8, '0')) != std::string_view::npos);
    PELK_FUZZ_CHECK(!ipv6 || text.find(std::string(32, '0')) != std::string_view::npos);
    return ipv4 || ipv6 ? 1 : 0;
}

}  // namespace route_fuzz
