// libFuzzer target: the record of routes outside the tunnel that the next
// start of the service reads. A record that is read writes back as a record
// that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ios_layer/network_extension/service/routes_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::ios::ne;
    std::string why;
    const std::optional<RoutesRecord> record =
        parse_routes_record(std::string_view(reinterpret_cast<const char *>(data), size), &why);
    if (record) {
        RoutesRecord written = *record;
        written.skipped = 0;
        const std::optional<RoutesRecord> again =
            parse_routes_record(routes_record_text(written), &why);
        if (!again || *again != written) {
            __builtin_trap();
        }
    }
    return 0;
}
