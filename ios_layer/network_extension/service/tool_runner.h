// Runs a system tool (the resolver's control program) by its fixed absolute
// path with an argument vector: no shell ever sees the arguments, and the
// tool gets a fixed environment and a bounded time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace pelk::ios::ne {

// A tool that has not finished by then is killed.
constexpr std::chrono::seconds kToolBound{10};

// The tool's exit status; -1 when it could not be run, was killed, or ran
// out of time (the reason in *why).
int run_tool(const std::vector<std::string> &argv, std::chrono::milliseconds bound,
             std::string *why);

}  // namespace pelk::ios::ne
