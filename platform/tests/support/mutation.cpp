/*
 * Loads a folder's entries into memory as named byte strings, sorted by name because directory
 * iteration has no set order.
 */
#include "platform/tests/support/mutation.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pelk_test {

std::vector<CorpusSeed> ReadCorpus(const std::string &folder) {
    std::vector<CorpusSeed> out;
    // With an error code passed in, a folder that cannot be opened ends the loop instead of
    // throwing, leaving the list empty.
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path(), std::ios::binary);
        out.push_back({it->path().filename().string(),
                       std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
    }
    std::sort(out.begin(), out.end(),
              [](const CorpusSeed &a, const CorpusSeed &b) { return a.name < b.name; });
    return out;
}

}  // namespace pelk_test
