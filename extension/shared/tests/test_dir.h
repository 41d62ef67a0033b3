// A private temporary folder per test, removed with everything in it, and
// helpers to look at the files under it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/tests/support/temp_dir.h"

namespace pelk::ext::test {

class TempDir : public pelk_test::TempDir {
public:
    TempDir() : pelk_test::TempDir("pelk-ext") {}
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The regular files under root whose bytes contain needle.
inline std::vector<std::string> FilesContaining(const std::string &root,
                                                const std::string &needle) {
    std::vector<std::string> hits;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && ReadFile(e.path()).find(needle) != std::string::npos) {
            hits.push_back(e.path());
        }
    }
    return hits;
}

}  // namespace pelk::ext::test
