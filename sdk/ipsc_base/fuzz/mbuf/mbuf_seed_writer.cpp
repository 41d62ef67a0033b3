// Writes the seed corpus of the operation fuzzer: the programs the model
// test runs. Usage: ipsc_mbuf_seed_writer sdk/ipsc_base/fuzz/mbuf/corpus/ipsc_mbuf_ops_fuzzer
#include <cstdio>
#include <fstream>
#include <string>

#include "sdk/ipsc_base/fuzz/mbuf/mbuf_model.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const auto program = pelk::mbuf_model::RandomProgram(seed, 40);
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(seed), std::ios::binary);
        out.write(reinterpret_cast<const char *>(program.data()),
                  static_cast<std::streamsize>(program.size()));
        if (!out) {
            return 1;
        }
    }
    return 0;
}
