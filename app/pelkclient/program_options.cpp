#include "app/pelkclient/program_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/pelkclient/script_runner.h"

namespace pelk::app {

std::optional<ProgramOptions> parseProgramOptions(const std::vector<std::string> &args,
                                                  std::string *why) {
    ProgramOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "--script" || a.rfind("--script=", 0) == 0) {
            if (o.script_path) {
                *why = "--script is given twice";
                return std::nullopt;
            }
            std::string path;
            if (a == "--script") {
                if (i + 1 >= args.size()) {
                    *why = "--script needs a file";
                    return std::nullopt;
                }
                path = args[++i];
            } else {
                path = a.substr(std::strlen("--script="));
            }
            if (path.empty()) {
                *why = "--script needs a file";
                return std::nullopt;
            }
            o.script_path = path;
        } else {
            *why = "unknown argument \"" + a + "\"";
            return std::nullopt;
        }
    }
    return o;
}

std::string usageText() {
    return "usage: pelkclient                 the app on this terminal (at least 60x20)\n"
           "       pelkclient --script FILE   the app acted out by the steps in FILE\n"
           "State folder: $PELK_HOME, else $XDG_STATE_HOME/pelkclient, else\n"
           "~/.local/state/pelkclient. Resources: $PELK_RESOURCES, else \"resources\"\n"
           "beside the program.\n";
}

std::string resourceFolder() {
    const char *env = std::getenv("PELK_RESOURCES");
    if (env != nullptr && env[0] == '/') {
        return env;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "resources";
    }
    return (self.parent_path() / "resources").string();
}

std::optional<Script> loadScript(const std::string &path, std::string *why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = path + ": not a regular file";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxScriptSize) {
        ::close(fd);
        *why = path + ": larger than " + std::to_string(kMaxScriptSize) + " bytes";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        bytes.insert(bytes.end(), buf, buf + n);
        // A file that grows while read is held to the same bound.
        if (bytes.size() > kMaxScriptSize) {
            *why = path + ": larger than " + std::to_string(kMaxScriptSize) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    ScriptError error;
    std::optional<Script> script = parseScript(bytes, &textKeyExists, &error);
    if (!script) {
        *why = path + (error.line > 0 ? ":" + std::to_string(error.line) : std::string()) + ": " +
               error.message;
    }
    return script;
}

}  // namespace pelk::app
