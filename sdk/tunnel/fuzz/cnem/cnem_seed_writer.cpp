// Writes the good streams as the seed corpus of the frame reader's target:
//   tunnel_cnem_seed_writer <corpus folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sdk/tunnel/fuzz/cnem/cnem_fuzz_entry.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    namespace cf = pelk::tunnel::cnem_fuzz;
    const fs::path folder = fs::path(argv[1]) / cf::kTarget;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    for (const auto &seed : cf::good_streams()) {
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
