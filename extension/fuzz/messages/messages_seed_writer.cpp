// Writes the good messages as the seed corpus of the message reader's target:
//   extension_messages_seed_writer <corpus folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "extension/fuzz/messages/messages_fuzz_entry.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    namespace mf = pelk::ext::messages_fuzz;
    const fs::path folder = fs::path(argv[1]) / mf::kTarget;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", folder.c_str(), ec.message().c_str());
        return 1;
    }
    for (const auto &seed : mf::good_messages()) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(seed.text.data(), static_cast<std::streamsize>(seed.text.size()));
        if (!out) {
            std::fprintf(stderr, "%s/%s: write failed\n", folder.c_str(), seed.name.c_str());
            return 1;
        }
    }
    return 0;
}
