#include "app/pelkclient/app_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "extension/shared/console.h"
#include "ios_layer/foundation/container.h"

namespace pelk::app {
namespace {

// Writes all of text to fd; false on an error.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int openAppend(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd >= 0) {
        // A file made by someone else's umask, or left from before, is
        // narrowed to its owner.
        (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    }
    return fd;
}

// Never destroyed: threads that outlive main may write console lines while
// static objects are destroyed at exit.
std::mutex &g_console_mu = *new std::mutex;
int g_console_fd = -1;
std::string &g_console_path = *new std::string;
size_t g_console_limit = kConsoleLogLimit;

// With g_console_mu held: moves a full console.log aside and starts anew.
void rotateConsoleIfFull(size_t adding) {
    struct stat st {};
    if (::fstat(g_console_fd, &st) != 0 ||
        static_cast<size_t>(st.st_size) + adding <= g_console_limit) {
        return;
    }
    const std::string backup = g_console_path + std::string(kConsoleLogBackupSuffix);
    if (::rename(g_console_path.c_str(), backup.c_str()) != 0) {
        return;
    }
    const int fd = openAppend(g_console_path);
    if (fd >= 0) {
        ::close(g_console_fd);
        g_console_fd = fd;
    }
}

void writeConsoleLine(const char *line) {
    std::string text(line);
    text.push_back('\n');
    std::lock_guard<std::mutex> lock(g_console_mu);
    if (g_console_fd >= 0) {
        rotateConsoleIfFull(text.size());
        (void)writeAll(g_console_fd, text);
    }
}

}  // namespace

std::string appFilePath(std::string_view name) {
    const std::string container = ios::container_path();
    if (container.empty()) {
        return {};
    }
    return container + "/" + std::string(name);
}

bool appendLine(const std::string &path, std::string_view line) {
    if (path.empty()) {
        return false;
    }
    const int fd = openAppend(path);
    if (fd < 0) {
        return false;
    }
    std::string text(line);
    text.push_back('\n');
    const bool ok = writeAll(fd, text);
    ::close(fd);
    return ok;
}

bool routeConsoleToFile(size_t limit) {
    const std::string path = appFilePath(kConsoleLogName);
    if (path.empty()) {
        return false;
    }
    const int fd = openAppend(path);
    if (fd < 0) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_console_mu);
        if (g_console_fd >= 0) {
            ::close(g_console_fd);
        }
        g_console_fd = fd;
        g_console_path = path;
        g_console_limit = limit;
    }
    ext::set_console_writer(&writeConsoleLine);
    return true;
}

std::string noticeLine(const ios::UNNotification &notice) {
    std::string line = "notice " + notice.request.identifier;
    if (notice.request.content.badge) {
        line += " badge " + std::to_string(*notice.request.content.badge);
    }
    if (!notice.request.content.title.empty()) {
        line += ": " + notice.request.content.title;
    }
    line += ": " + notice.request.content.body;
    return line;
}

}  // namespace pelk::app
