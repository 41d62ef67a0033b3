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

#include "sdk/core/log/ddm_log.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::tunnel::test {

struct LogLine {
    uint32_t module;
    uint32_t level;
    std::string text;
};

// Captures every log line while it lives. Tests run one per process and
// single-threaded, so the store needs no lock.
class LogCapture {
public:
    LogCapture() {
        store().clear();
        ddm_log_SetCallBack(&capture);
    }
    ~LogCapture() { ddm_log_SetCallBack(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // True when a captured line contains `text`.
    bool has(std::string_view text) const {
        for (const LogLine &l : store()) {
            if (l.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    const std::vector<LogLine> &lines() const { return store(); }
    void clear() { store().clear(); }
    // All lines, one per row, for failure messages.
    std::string dump() const {
        std::string out;
        for (const LogLine &l : store()) {
            out += l.text + "\n";
        }
        return out;
    }

private:
    static std::vector<LogLine> &store() {
        static std::vector<LogLine> lines;
        return lines;
    }
    static int32_t capture(uint32_t module, uint32_t level, const char *text) {
        store().push_back({module, level, text});
        return 0;
    }
};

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
    const std::string bounded = "timeout -k 5 60 " + command;
    FILE *pipe = popen(bounded.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        if (out != nullptr) {
            out->append(buf, n);
        }
    }
    const int rc = pclose(pipe);
    return rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
}

}  // namespace pelk::tunnel::test
