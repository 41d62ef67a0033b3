// Writes the good inputs of every tunnel codec entry as seed corpora:
//   tunnel_codec_seed_writer <corpus folder>
// gives <corpus folder>/<target>/<seed name> for each target.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sdk/tunnel/fuzz/codec/codec_fuzz_entry.h"

// Exits with 2 on wrong usage and 1 at the first failure; seeds written before that stay on disk.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    using pelk::tunnel::codec_fuzz::good_inputs;
    using pelk::tunnel::codec_fuzz::targets;
    for (const auto &target : targets()) {
        const fs::path folder = fs::path(argv[1]) / target.name;
        std::error_code ec;
        // With the error_code overload a failure is reported below instead of thrown, and a folder
        // that already exists is no error, so the tool can be run again.
        fs::create_directories(folder, ec);
        if (ec) {
            std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
            return 1;
        }
        for (const auto &seed : good_inputs(target.name)) {
            // Binary mode keeps the bytes unchanged, and truncation replaces an older seed of the
            // same name. Files with other names are left alone.
            std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(seed.bytes.data()),
                      static_cast<std::streamsize>(seed.bytes.size()));
            if (!out) {
                std::fprintf(stderr, "%s/%s: write failed\n", folder.c_str(), seed.name.c_str());
                return 1;
            }
        }
    }
    return 0;
}
