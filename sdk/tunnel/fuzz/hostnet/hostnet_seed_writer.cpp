// Writes the good routing dumps as the seed corpus:
//   tunnel_hostnet_seed_writer <corpus folder>
// gives <corpus folder>/tunnel_hostnet_rtdump_fuzzer/<seed name>.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sdk/tunnel/fuzz/hostnet/hostnet_fuzz_entry.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    namespace fuzz = pelk::tunnel::hostnet_fuzz;
    const fs::path folder = fs::path(argv[1]) / fuzz::kRtdumpTarget;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    for (const auto &seed : fuzz::good_dumps()) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(seed.bytes.data()),
                  static_cast<std::streamsize>(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "%s/%s: write failed\n", folder.c_str(), seed.name.c_str());
            return 1;
        }
    }
    return 0;
}
