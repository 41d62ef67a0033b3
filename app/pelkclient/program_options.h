// The command line of pelkclient and the checks made before the app
// starts: the resource folder, the terminal, the script file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/pelkclient/script.h"

namespace pelk::app {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitScriptFailed = 1;
// A usage error, a bad script, or no terminal to draw on.
inline constexpr int kExitUsage = 2;
// No resource folder or no state folder.
inline constexpr int kExitEnvironment = 3;
// Another pelkclient runs on the same state folder.
inline constexpr int kExitAlreadyRunning = 4;

struct ProgramOptions {
    std::optional<std::string> script_path;
    bool help = false;
};

// The options; nothing with the reason for anything it does not know.
std::optional<ProgramOptions> parseProgramOptions(const std::vector<std::string> &args,
                                                  std::string *why);

std::string usageText();

// The resource folder: $PELK_RESOURCES when it is an absolute path, else
// "resources" beside the program file.
std::string resourceFolder();

// Reads and checks the script at path; nothing with the message to print
// ("FILE:LINE: why").
std::optional<Script> loadScript(const std::string &path, std::string *why);

}  // namespace pelk::app
