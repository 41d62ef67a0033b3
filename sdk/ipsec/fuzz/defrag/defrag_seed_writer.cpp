// Writes the good fragment sequences as the seed corpus of the reassembly target:
//   ipsec_defrag_seed_writer sdk/ipsec/fuzz/defrag/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sdk/ipsec/fuzz/defrag/defrag_fuzz_entry.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    namespace cf = pelk::ipsec::defrag_fuzz;
    const fs::path folder = fs::path(argv[1]) / cf::kTarget;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    for (const auto &seed : cf::good_sequences()) {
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
