/*
 * Keeps one process-wide SystemInfo behind a mutex. The first system_info() call fills it from
 * uname and the environment unless configure_system_info() has already set it, and callers get
 * copies. Once it is filled, a later change of the environment variable no longer shows.
 */
#include "ios_layer/foundation/system_info.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios {
namespace {

constexpr size_t kMaxVersionParts = 3;
constexpr size_t kMaxPartDigits = 4;

std::mutex g_mu;
std::optional<SystemInfo> g_info;

// Only printable text leaves uname: the values go into texts a person reads.
std::string Printable(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // Compared as unsigned, bytes from 0x80 up pass, so UTF-8 text keeps its characters.
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

bool is_version_text(std::string_view text) {
    size_t parts = 0;
    while (true) {
        const size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > kMaxPartDigits || ++parts > kMaxVersionParts) {
            return false;
        }
        for (char c : part) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

SystemInfo default_system_info() {
    SystemInfo info;
    struct utsname u {};
    // If uname fails, name and version stay empty and the rest is still filled.
    if (uname(&u) == 0) {
        info.name = Printable(u.sysname);
        info.version = Printable(u.release);
    }
    info.interface_version = std::string(kDefaultInterfaceVersion);
    const std::string variable(kInterfaceVersionVariable);
    if (const char *asked = std::getenv(variable.c_str()); asked != nullptr) {
        if (is_version_text(asked)) {
            info.interface_version = asked;
        } else {
            foundation_log(LogLevel::kWarning, "%s holds no version; %s is used", variable.c_str(),
                           std::string(kDefaultInterfaceVersion).c_str());
        }
    }
    return info;
}

SystemInfo system_info() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_info) {
        // Runs with g_mu held, which is not recursive: nothing called from here may come back to
        // system_info().
        g_info = default_system_info();
    }
    return *g_info;
}

void configure_system_info(SystemInfo info) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_info = std::move(info);
}

}  // namespace pelk::ios
