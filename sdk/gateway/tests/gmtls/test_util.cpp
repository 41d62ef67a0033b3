/*
 * Turns bytes into hex text and back, and gives tests a scratch folder whose files are written and
 * read whole in binary mode, so bytes come back unchanged.
 */
#include "sdk/gateway/tests/gmtls/test_util.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pelk::gmtls::test {

std::string hex(std::span<const uint8_t> data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : data) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Takes two characters per byte and ignores a last odd one, so "abc" gives the single byte 0xab.
std::vector<uint8_t> unhex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TempDir::TempDir() {
    if (dir_.path().empty()) {
        throw std::runtime_error("no temporary folder");
    }
}

void TempDir::write(const std::string &name, const std::string &data) const {
    std::ofstream f(path(name), std::ios::binary);
    f << data;
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::read(const std::string &name) const {
    std::ifstream f(path(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace pelk::gmtls::test
