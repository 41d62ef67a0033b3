// libFuzzer target: tunnel frames from a client, whole (parse_frame) and as
// a TLS byte stream cut into reads (FrameAssembler), each frame checked
// against its command's shape. data[0] sets the read size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/gateway/lib/tunnel_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pelk::gw;
    std::span<const uint8_t> in(data, size);
    std::string error;
    if (auto f = parse_frame(in, error)) {
        (void)classify_request(*f, error);
    }
    if (in.empty()) {
        return 0;
    }
    size_t step = size_t{in[0]} + 1;
    in = in.subspan(1);
    FrameAssembler a;
    while (!in.empty()) {
        size_t n = std::min(step, in.size());
        a.feed(in.first(n));
        in = in.subspan(n);
        Frame f;
        FrameAssembler::Next next;
        while ((next = a.next(f, error)) != FrameAssembler::Next::kNeedMore) {
            if (next == FrameAssembler::Next::kFrame) {
                (void)classify_request(f, error);
            }
        }
    }
    return 0;
}
