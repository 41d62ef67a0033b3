// Writes the seed corpora of the provider's fuzz targets:
//   extension_provider_seed_writer <extension/fuzz/corpus>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "extension/fuzz/provider_fuzz_entries.h"

namespace {

bool WriteAll(const std::filesystem::path &folder, const pelk::ext::fuzz::Seeds &seeds) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto &[name, bytes] : seeds) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    const bool ok =
        WriteAll(root / "provider_start_options_fuzzer", pelk::ext::fuzz::start_options_seeds()) &&
        WriteAll(root / "provider_bridge_record_fuzzer", pelk::ext::fuzz::bridge_record_seeds());
    return ok ? 0 : 1;
}
