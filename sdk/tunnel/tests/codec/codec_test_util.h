// Helpers of the tunnel codec tests: captured log lines and hex literals.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tests/support/log_capture.h"
#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::tunnel::test {

// Every log line while it lives.
using LogCapture = pelk_test::ScopedLogCapture;

// Bytes from hex digits; spaces, dots and line breaks are ignored.
inline std::vector<uint8_t> hex(std::string_view digits) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    EXPECT_LT(high, 0) << "odd number of hex digits";
    return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A folder for one test, removed with everything in it.
struct TempDir {
    TempDir() { EXPECT_FALSE(path.empty()); }
    pelk_test::TempDir dir{"pelk-codec"};
    std::filesystem::path path = dir.path();
};

inline bool have_program(const char *name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command under a time bound (a minute, then a kill); its
// standard output goes to `out` when given. The exit status, or -1.
inline int run_bounded(const std::string &command, std::string *out = nullptr) {
    std::string ignored;
    const int rc = pelk_test::ReadCommand("timeout -k 5 60 " + command, out ? out : &ignored);
    return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
}

}  // namespace pelk::tunnel::test
