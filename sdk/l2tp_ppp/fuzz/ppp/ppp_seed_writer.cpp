// Writes the golden frames as the seed corpus of ppp_frame_fuzzer:
// ppp_seed_writer <folder holding corpus/ppp_frame_fuzzer>
#include <cstdio>
#include <fstream>
#include <string>

#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/l2tp_ppp/fuzz/ppp/ppp_fuzz_entry.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    pelk::ipsc::StartMemoryForTest();
    for (const auto &g : pelk::ppp_fuzz::GoldenFrames()) {
        const std::string path = std::string(argv[1]) + "/ppp_frame_fuzzer/" + g.name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(g.bytes.data()),
                  static_cast<std::streamsize>(g.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
