// libFuzzer target: one line of the control socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/gateway/lib/control_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string error;
    (void)pelk::gw::parse_control_command(
        std::string_view(reinterpret_cast<const char *>(data), size), error);
    return 0;
}
