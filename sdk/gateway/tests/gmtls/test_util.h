// Small helpers shared by the GM-TLS tests: hex, temporary folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <span>

namespace pelk::gmtls::test {

std::string hex(std::span<const uint8_t> data);
std::vector<uint8_t> unhex(const std::string &text);

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write(const std::string &name, const std::string &data) const;
    std::string read(const std::string &name) const;

private:
    std::string dir_;
};

}  // namespace pelk::gmtls::test
