// Writes the seed corpora from the good inputs:
//   ios_ne_seed_writer ios_layer/network_extension/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    // decltype only takes the type of the call without running it; the four seed functions share
    // it. The first member names the corpus folder.
    const std::pair<const char *, decltype(pelk::ios::ne::fuzz::frame_seeds())> sets[] = {
        {"ios_ne_frame_fuzzer", pelk::ios::ne::fuzz::frame_seeds()},
        {"ios_ne_settings_fuzzer", pelk::ios::ne::fuzz::settings_seeds()},
        {"ios_ne_store_fuzzer", pelk::ios::ne::fuzz::store_seeds()},
        {"ios_ne_service_fuzzer", pelk::ios::ne::fuzz::service_seeds()},
    };
    for (const auto &[target, seeds] : sets) {
        // Makes missing parents too and accepts a folder that is there, so the tool can run again.
        fs::create_directories(root / target);
        for (const auto &[name, bytes] : seeds) {
            // Opening truncates a file of the same name; files under other names stay.
            std::ofstream out(root / target / name, std::ios::binary);
            out.write(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        }
    }
    return 0;
}
