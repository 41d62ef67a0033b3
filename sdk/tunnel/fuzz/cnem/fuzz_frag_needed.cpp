// libFuzzer target: a packet the tunnel interface hands the UDP path, and
// the ICMP "fragmentation needed" that may answer it (cnem_path_mtu.h). The
// answer, when there is one, must be well formed: its own IPv4 and ICMP
// headers with good checksums, addressed back to the packet's source, and
// quoting the packet's start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "sdk/tunnel/cnem/cnem_path_mtu.h"
#include "sdk/tunnel/codec/cnem_dhcp.h"

namespace {

constexpr uint16_t kMtu = 1332;

void require(bool promise) {
    if (!promise) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    std::vector<uint8_t> answer;
    if (!CNEM_BuildFragNeeded(packet, kMtu, answer)) {
        require(answer.empty());
        return 0;
    }
    const size_t quoted = std::min<size_t>(size, CNEM_ICMP_ERROR_MAX - 28);
    require(size >= 20 && answer.size() == 28 + quoted);
    require(CheckSum(std::span<const uint8_t>(answer).first(20)) == 0);
    require(CheckSum(std::span<const uint8_t>(answer).subspan(20)) == 0);
    require(answer[20] == CNEM_ICMP_UNREACHABLE && answer[21] == CNEM_ICMP_FRAG_NEEDED);
    require(std::memcmp(answer.data() + 12, data + 16, 4) == 0);
    require(std::memcmp(answer.data() + 16, data + 12, 4) == 0);
    require(std::memcmp(answer.data() + 28, data, quoted) == 0);
    return 0;
}
