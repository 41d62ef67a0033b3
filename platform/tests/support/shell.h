// Shell commands a test runs: bounded in time with their exit status and
// everything they wrote, or to their end with their standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace pelk_test {

struct CommandResult {
    int status = -1;  // the exit status; -1 when it could not run or was killed
    std::string output;
};

// Runs command under sh, appending its standard output to *out: the wait
// status pclose gives, -1 when it could not run.
inline int ReadCommand(const std::string &command, std::string *out) {
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out->append(buf, n);
    }
    return pclose(pipe);
}

// The command runs under sh with a 60-second bound (killed 5 s later).
inline CommandResult RunCommand(const std::string &command) {
    CommandResult result;
    const std::string bounded = "timeout -k 5 60 sh -c '" + [&] {
        std::string quoted;
        for (char c : command) {
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        return quoted;
    }() + "' 2>&1";
    const int rc = ReadCommand(bounded, &result.output);
    result.status = rc == -1 || !WIFEXITED(rc) ? -1 : WEXITSTATUS(rc);
    return result;
}

// The standard output of a shell command run to its end, for tools that end
// by themselves; empty when it could not run.
inline std::string CommandOutput(const std::string &command) {
    std::string out;
    (void)ReadCommand(command, &out);
    return out;
}

}  // namespace pelk_test
