// Small helpers shared by the GM-TLS tests: hex, temporary folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <span>

#include "platform/tests/support/temp_dir.h"

namespace pelk::gmtls::test {

std::string hex(std::span<const uint8_t> data);
std::vector<uint8_t> unhex(const std::string &text);

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    std::string path(const std::string &name) const { return dir_.file(name); }
    void write(const std::string &name, const std::string &data) const;
    std::string read(const std::string &name) const;

private:
    pelk_test::TempDir dir_{"gmtls"};
};

}  // namespace pelk::gmtls::test
