// Running a test body in namespaces of its own: a forked child unshares a
// new network namespace (and, when asked, a mount namespace whose mounts are
// private), runs the body there and reports the body's failed assertions
// back to the calling test. The namespaces end with the child, so nothing
// of the host is touched and nothing is left behind.
//
// Programs the tests run (ip) are started by argv from their absolute path.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/support/temp_dir.h"

namespace pelk::hostnet::test {

// Empty when this process may make namespaces, TUN devices and mounts;
// else why not (for the skip message).
std::string why_no_namespaces();

#define PELK_REQUIRE_NAMESPACES()                                            \
    do {                                                                     \
        const std::string why_ = ::pelk::hostnet::test::why_no_namespaces(); \
        if (!why_.empty()) {                                                 \
            GTEST_SKIP() << why_;                                            \
        }                                                                    \
    } while (0)

// Runs body in a forked child after unshare(flags) (CLONE_NEWNET and
// optionally CLONE_NEWNS); the child's failures become the caller's.
void run_isolated(int flags, const std::function<void()> &body);

struct RunResult {
    int status = -1;  // exit status; -1 when not started or killed
    std::string out;  // standard output
};
// Runs a program (absolute path) with a minimal environment and waits.
RunResult run_program(const std::vector<std::string> &argv);
// Runs the ip tool with these arguments.
RunResult ip(const std::vector<std::string> &args);
// The main table as `ip -j route` prints it.
std::string routes();
// The namespace's physical side: lo up, veth pv0 (198.18.0.2/24, peer pv1
// without an address) and a default route via 198.18.0.1 metric 100.
// Call inside run_isolated; false (with a failure) when a step failed.
bool make_uplink();

// A temporary folder under /tmp, removed with everything in it.
class TempDir : public pelk_test::TempDir {
public:
    TempDir() : pelk_test::TempDir("pelk-hostnet") {}
};

// Reads / writes a whole file.
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);

}  // namespace pelk::hostnet::test
