// Published test vectors for the path's crypto tests: small tables in the
// tests themselves, and the vector files of Debian's
// python3-cryptography-vectors where that package is installed (tests that
// need a file skip with a message when it is absent).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pelk::ipsc {

// Bytes of a hex text (spaces allowed); an odd or non-hex text gives nothing.
std::vector<uint8_t> FromHex(const std::string &hex);
std::string ToHex(const uint8_t *data, size_t length);
inline std::string ToHex(const std::vector<uint8_t> &v) {
    return ToHex(v.data(), v.size());
}

// One record of a vector file: its "Name = value" lines, and the section
// ("[ENCRYPT]", "[DECRYPT]", ...) it stands in, under the key "section".
using VectorRecord = std::map<std::string, std::string>;

// The folder of the installed vector package, or "" when it is not there.
std::string VectorRoot();
// Path of a file below the vector package, or "" when it is missing.
std::string VectorFile(const std::string &relative);
// The records of a NIST .rsp or RFC .txt vector file, in order; a record ends
// at a blank line. Comment lines (#) are skipped.
std::vector<VectorRecord> ReadVectors(const std::string &path);

}  // namespace pelk::ipsc
