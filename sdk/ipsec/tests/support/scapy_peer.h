// Debian's scapy as the other end of the IPsec tests: whether its IPsec
// layers are at hand, and the lines a peer script printed.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/support/shell.h"

namespace pelk::ipsec::testing {

inline constexpr const char *kScapyPython = "/usr/bin/python3";

inline bool HaveScapy() {
    return ::access(kScapyPython, X_OK) == 0 &&
           pelk_test::CommandOutput(std::string(kScapyPython) +
                                    " -c 'import scapy.layers.ipsec; print(\"ok\")' 2>/dev/null") ==
               "ok\n";
}

// The lines of a peer script's output, without empty lines and without the
// warnings scapy prints on its own when it starts.
inline std::vector<std::string> ScapyLines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.rfind("WARNING", 0) != 0) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace pelk::ipsec::testing
