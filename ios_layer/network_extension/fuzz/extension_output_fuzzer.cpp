// libFuzzer target: an extension's output as the service passes it on. The
// first byte cuts the rest in two reads. Whatever the extension wrote, each
// line written ends with a newline and carries no other control byte, and
// the same output comes out whether the bytes came in one read or in two.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ios_layer/network_extension/service/extension_output.h"

namespace {

// What the service writes of the output that came in the given reads.
std::string passed_on(std::string_view first, std::string_view second) {
    using namespace pelk::ios::ne;
    const int fd = ::memfd_create("passed-on", MFD_CLOEXEC);
    if (fd < 0) {
        __builtin_trap();
    }
    {
        auto queue = std::make_shared<OutputQueue>(fd);
        ExtensionOutput output(queue);
        // One instant for every read: the allowance and the counts' times
        // do not depend on how fast the fuzzer runs.
        const auto now = ExtensionOutput::Clock::now();
        output.take(first, now);
        output.take(second, now);
        output.end(now);
        if (!queue->finish(std::chrono::seconds(10))) {
            __builtin_trap();
        }
    }
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(fd);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view all(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
    const std::string whole = passed_on(all, {});
    if (whole != passed_on(all.substr(0, cut), all.substr(cut))) {
        __builtin_trap();
    }
    if (!whole.empty() && whole.back() != '\n') {
        __builtin_trap();
    }
    for (const char c : whole) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7f) {
            __builtin_trap();
        }
    }
    return 0;
}
