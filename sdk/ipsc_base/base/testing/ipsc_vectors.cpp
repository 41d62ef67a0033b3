/*
 * Turns hex text into bytes and back, and parses vector files into records of name and value.
 * VectorRoot probes one fixed folder and VectorFile builds on it; both answer with an empty string
 * when the path is absent, and the error_code overloads keep a failed probe from throwing.
 * ReadVectors takes the resulting path and leaves values as text, so a caller passes hex fields
 * through FromHex.
 */
#include "sdk/ipsc_base/base/testing/ipsc_vectors.h"

#include <filesystem>
#include <fstream>

namespace pelk::ipsc {
namespace {

constexpr const char *kVectorRoot = "/usr/lib/python3/dist-packages/cryptography_vectors";

int Nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string Trim(const std::string &s) {
    // The carriage return is in the set so that files with CRLF line ends parse alike; getline has
    // already taken the newline.
    const auto from = s.find_first_not_of(" \t\r");
    if (from == std::string::npos) {
        return "";
    }
    const auto to = s.find_last_not_of(" \t\r");
    return s.substr(from, to - from + 1);
}

}  // namespace

std::vector<uint8_t> FromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') {
            continue;
        }
        const int v = Nibble(c);
        if (v < 0) {
            return {};
        }
        if (high < 0) {
            high = v;
        } else {
            // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15 = 79.
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A high digit still waiting here means an odd count of digits, which voids the whole result.
    return high < 0 ? out : std::vector<uint8_t>{};
}

std::string ToHex(const uint8_t *data, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string VectorRoot() {
    std::error_code ec;
    return std::filesystem::is_directory(kVectorRoot, ec) ? kVectorRoot : "";
}

std::string VectorFile(const std::string &relative) {
    const std::string root = VectorRoot();
    if (root.empty()) {
        return "";
    }
    const std::string path = root + "/" + relative;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? path : "";
}

std::vector<VectorRecord> ReadVectors(const std::string &path) {
    std::vector<VectorRecord> records;
    std::ifstream in(path);
    std::string line;
    std::string section;
    VectorRecord current;
    // A record with no fields is not stored, so several blank lines in a row add nothing. The
    // section outlives the flush and applies to the records that follow.
    auto flush = [&] {
        if (!current.empty()) {
            current["section"] = section;
            records.push_back(current);
            current.clear();
        }
    };
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        // Tested before the split at '=', since a section such as "[Keylen = 128]" would otherwise
        // become a field.
        if (line.front() == '[' && line.back() == ']') {
            flush();
            section = line;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        // Only the first '=' splits, so a value may contain more of them; a name repeated within
        // one record keeps its last value.
        current[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
    }
    flush();
    return records;
}

}  // namespace pelk::ipsc
