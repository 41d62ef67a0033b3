#include "extension/shared/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "extension/shared/write_log.h"
#include "platform/base/write_all.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ext {

namespace {

// Holds the log without ever destroying it: threads that outlive main still
// write to it. GCC builds it at compile time, so the log is usable before any
// other static object is made; Clang with this standard library cannot
// evaluate a string's constructor at compile time (the fuzz preset) and
// builds it when the program starts.
union DevLogStorage {
    constexpr DevLogStorage() : log() {}
    ~DevLogStorage() {}
    DevLog log;
};
DevLogStorage g_devLogStorage;

}  // namespace

DevLog &g_stDevLog = g_devLogStorage.log;
std::atomic<int> g_logType{kAppLogType};

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kProcessUmask = 077;
constexpr int kOpenLive = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

// The remembered log folder of the last start.
std::string g_caLogFilePath;

std::string BackupPath(const DevLog &log, int64_t number) {
    return log.folder + "/" + std::to_string(number) + "_" + log.fileName;
}

// Opens (creating, 0600) the live file; never through a link.
int PelkClient_Service_OpenFile(const std::string &path) {
    return open(path.c_str(), kOpenLive | O_CREAT, kFileMode);
}

// Creates the live file when missing.
int PelkClient_Service_CreateFile(const std::string &path) {
    int fd = PelkClient_Service_OpenFile(path);
    if (fd < 0) {
        return 1;
    }
    close(fd);
    return 0;
}

// Folder and live file, both made when missing.
int PelkClient_Service_CreatFileInPlantForm(const DevLog &log) {
    if (PelkClient_Service_CreateDirEx(log.folder) != 0) {
        return 1;
    }
    return PelkClient_Service_CreateFile(log.fullPath);
}

int PelkClient_Service_WriteFile(int fd, const char *data, size_t length) {
    return write_all(fd, data, length) ? 0 : 1;
}

void CloseLive(DevLog &log) {
    if (log.fd >= 0) {
        close(log.fd);
        log.fd = -1;
    }
}

// True while the open descriptor is still the file at fullPath: a folder or
// file removed or replaced under the service shows as a missing path or
// another inode.
bool LiveFileIsCurrent(const DevLog &log) {
    struct stat by_path {};
    struct stat by_fd {};
    return log.fd >= 0 && lstat(log.fullPath.c_str(), &by_path) == 0 &&
           fstat(log.fd, &by_fd) == 0 && by_path.st_dev == by_fd.st_dev &&
           by_path.st_ino == by_fd.st_ino;
}

// Makes sure the live file is open, making folder and file again when they
// went away. 0 when open.
int OpenLive(DevLog &log) {
    if (LiveFileIsCurrent(log)) {
        return 0;
    }
    CloseLive(log);
    log.fd = PelkClient_Service_OpenFile(log.fullPath);
    if (log.fd < 0 && errno == ELOOP) {
        // A link planted at the live path is removed, never followed.
        unlink(log.fullPath.c_str());
    }
    if (log.fd < 0 && PelkClient_Service_CreatFileInPlantForm(log) == 0) {
        log.fd = PelkClient_Service_OpenFile(log.fullPath);
    }
    return log.fd >= 0 ? 0 : 1;
}

void PelkClient_Service_RenameFile_ByNum(const DevLog &log, int64_t number) {
    const std::string from = number < 0 ? log.fullPath : BackupPath(log, number);
    // rename() replaces the target in one step; a missing source is skipped.
    std::rename(from.c_str(), BackupPath(log, number + 1).c_str());
}

}  // namespace

int64_t log_size_limit(int log_type) {
    return log_type == kAppLogType ? kAppLogLimit : kExtensionLogLimit;
}

int PelkClient_Service_CreateDirEx(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    if (!make_private_dirs(p)) {
        return 1;
    }
    // The folder also holds crash reports: no one else may list or read it.
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return 1;
    }
    if ((st.st_mode & 0077) != 0 && st.st_uid == geteuid() && chmod(p.c_str(), kFolderMode) != 0) {
        return 1;
    }
    return 0;
}

void PelkClient_Service_MoveFile(DevLog &log) {
    std::remove(BackupPath(log, log.maxBackups - 1).c_str());
    for (int64_t k = log.maxBackups - 2; k >= -1; --k) {
        PelkClient_Service_RenameFile_ByNum(log, k);
    }
}

int PelkClient_Service_Init(const char *folder, const char *fileName, int logType) {
    umask(kProcessUmask);
    if (folder == nullptr || folder[0] == '\0') {
        return 1;
    }
    const std::string name =
        fileName != nullptr && fileName[0] != '\0' ? fileName : kAppLogFileName;
    DevLog &log = g_stDevLog;
    std::lock_guard<std::mutex> lock(log.mutex);
    g_logType.store(logType, std::memory_order_relaxed);
    g_caLogFilePath = folder;
    if (log.started.load(std::memory_order_acquire) == 1) {
        return 0;
    }
    log.maxBackups = kLogMaxBackups;
    log.enabled = 1;
    log.folder = folder;
    log.fileName = name;
    log.fullPath = log.folder + "/" + log.fileName;
    if (PelkClient_Service_CreatFileInPlantForm(log) != 0) {
        log.enabled = 0;
        return 1;
    }
    log.started.store(1, std::memory_order_release);
    // The file becomes the process's log sink unless one is there already
    // (the extension's log callback, which hands the writer's lines on here).
    pelk::log::Sink none = nullptr;
    (void)pelk::log::g_sink.compare_exchange_strong(none, &WriteLogSink, std::memory_order_acq_rel);
    return 0;
}

int PelkClient_Service_WriteToFile(DevLog &log, const char *data, size_t length) {
    if (data == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.enabled != 1) {
        return 0;
    }
    if (OpenLive(log) != 0) {
        return 1;
    }
    struct stat st {};
    const int64_t size = fstat(log.fd, &st) == 0 ? st.st_size : 0;
    if (size > log_size_limit(g_logType.load(std::memory_order_relaxed))) {
        CloseLive(log);
        PelkClient_Service_MoveFile(log);
        std::remove(log.fullPath.c_str());
        if (OpenLive(log) != 0) {
            return 1;
        }
    }
    if (PelkClient_Service_WriteFile(log.fd, data, length) != 0) {
        CloseLive(log);
        return 1;
    }
    return 0;
}

void PelkClient_Service_ResetForTest() {
    DevLog &log = g_stDevLog;
    std::lock_guard<std::mutex> lock(log.mutex);
    CloseLive(log);
    log.enabled = 0;
    log.started.store(0, std::memory_order_release);
}

}  // namespace pelk::ext
