#include "sdk/core/log/ddm_log_init.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/core/log/ddm_log.h"
#include "sdk/core/log/ddm_log_format.h"
#include "platform/base/write_all.h"
#include "platform/core/pelk_state_dir.h"
#include "platform/safec/safec.h"
#include "platform/core/vos_compat_mem.h"

void *g_pstLogFileLock = nullptr;
char g_acLogDir[DDM_LOG_PATH_SIZE] = {};
char g_acDumpPath[DDM_LOG_PATH_SIZE] = {};
// Owner-only: the error file may name paths of the user's account.
const uint16_t g_mode = 0600;

namespace {

// The log folder holds the user's logs only.
constexpr mode_t kLogDirMode = 0700;
constexpr uint64_t kCoreUnlimited = 0x7FFFFFFFFFFFFFFFull;
constexpr const char *kErrorFileSuffix = "_LogInfo.log";

char g_acLogRoot[DDM_LOG_PATH_SIZE] = {};

// The folder under which the log folder lives: the one set, else the state folder.
std::string LogRoot() {
    if (g_acLogRoot[0] != '\0') {
        return g_acLogRoot;
    }
    return pelk::state_dir();
}

// Core dumps are left as inherited unless a debug build is asked for them.
bool CoreDumpsWanted() {
#ifdef PELK_DEBUG_BUILD
    const char *opt = std::getenv("PELK_CORE_DUMPS");
    return opt != nullptr && std::strcmp(opt, "1") == 0;
#else
    return false;
#endif
}

}  // namespace

void DDM_Log_SetRoot(const char *root) {
    g_acLogRoot[0] = '\0';
    if (root != nullptr && std::strlen(root) < sizeof g_acLogRoot) {
        std::strcpy(g_acLogRoot, root);
    }
}

uint32_t DDM_Log_ErrorLog(const char *format, ...) {
    if (format == nullptr) {
        return 1;
    }
    char text[DDM_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    ddm_log_format(text, sizeof text, format, args);
    va_end(args);

    std::string dir = g_acLogDir;
    if (dir.empty()) {
        dir = LogRoot();
        if (dir.empty()) {
            return 1;
        }
        dir += '/';
    }
    const std::string file = dir + std::to_string(static_cast<long>(getpid())) + kErrorFileSuffix;
    // The last component must not be a link: the file is created only inside
    // the chosen folder.
    const int fd =
        open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, g_mode);
    if (fd < 0) {
        return 1;
    }
    const bool written = pelk::write_all(fd, text, std::strlen(text));
    (void)close(fd);
    return written ? 0 : 1;
}

uint32_t DDM_Log_FolderExist(const char *path) {
    if (path == nullptr) {
        return 0;
    }
    // A link in place of the folder does not count: log files are never
    // written through it to another place.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        (void)close(fd);
        return 1;
    }
    if (errno == EACCES) {
        (void)DDM_Log_ErrorLog("[ddm log init failed][reason:have no access to %s]\n", path);
    }
    return 0;
}

uint32_t DDM_Log_Ensure_LogDir(const char *path) {
    if (path == nullptr) {
        return 1;
    }
    if (path[0] == '\0') {
        return 0;
    }
    (void)VOS_LockLock(g_pstLogFileLock);
    if (DDM_Log_FolderExist(path) == 1) {
        (void)VOS_LockUnLock(g_pstLogFileLock);
        return 0;
    }
    if (mkdir(path, kLogDirMode) != 0) {
        (void)VOS_LockUnLock(g_pstLogFileLock);
        (void)DDM_Log_ErrorLog("[ddm log init failed][reason:mkdir %s failed]\n", path);
        return 1;
    }
    // The process umask may have narrowed the mode; the folder is owner-only.
    if (chmod(path, kLogDirMode) != 0) {
        (void)VOS_LockUnLock(g_pstLogFileLock);
        (void)DDM_Log_ErrorLog("[ddm log init failed][reason:chmod %s fail]\n", path);
        return 1;
    }
    (void)VOS_LockUnLock(g_pstLogFileLock);
    return 0;
}

uint32_t DDM_Log_GetLogDir(char *destination, uint32_t size) {
    if (destination == nullptr) {
        return 1;
    }
    if (size == 0) {
        return 1;
    }
    (void)VOS_memset_s(destination, size, 0, size);
    const std::string root = LogRoot();
    if (root.empty()) {
        return 1;
    }
    // The state folder may not exist yet on a first start; a root that is not
    // a folder (or a link to a file) is refused here.
    if (!pelk::make_private_dirs(root)) {
        (void)DDM_Log_ErrorLog("[ddm log init failed][reason:mkdir %s failed]\n", root.c_str());
        return 1;
    }
    const std::string dir = root + "/" + DDM_LOG_DIR_NAME;
    if (dir.size() >= size || dir.size() >= DDM_LOG_PATH_SIZE - 1) {
        return 1;
    }
    std::memcpy(destination, dir.c_str(), dir.size() + 1);
    if (DDM_Log_Ensure_LogDir(destination) == 1) {
        (void)VOS_memset_s(destination, size, 0, size);
        return 1;
    }
    return 0;
}

uint32_t DDM_Log_Set_LogDir(const char *directory) {
    if (directory == nullptr) {
        (void)DDM_Log_ErrorLog("[ddm log init failed][reason:dir is NULL]\n");
        return 1;
    }
    if (directory[0] == '\0') {
        (void)DDM_Log_ErrorLog("[ddm log init failed][reason:dir is empty]\n");
        g_acLogDir[0] = '\0';
        return 0;
    }
    const size_t length = std::strlen(directory);
    const bool add_slash = directory[length - 1] != '/';
    // A folder name that would be cut is refused rather than stored as some
    // other, shorter folder.
    if (length + (add_slash ? 1 : 0) >= sizeof g_acLogDir) {
        g_acLogDir[0] = '\0';
        return 1;
    }
    std::memcpy(g_acLogDir, directory, length);
    if (add_slash) {
        g_acLogDir[length] = '/';
    }
    g_acLogDir[length + (add_slash ? 1 : 0)] = '\0';
    return 0;
}

uint32_t DDM_Core_Set_CoreFileSize(uint64_t size) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_CORE, &limit) != 0) {
        return 1;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < size) {
        limit.rlim_max = RLIM_INFINITY;
    }
    limit.rlim_cur = size;
    return setrlimit(RLIMIT_CORE, &limit) == 0 ? 0 : 1;
}

uint32_t DDM_Core_Enable_CoreDump() {
    if (!CoreDumpsWanted()) {
        return 0;
    }
    return DDM_Core_Set_CoreFileSize(kCoreUnlimited);
}

uint32_t DDM_Core_Set_DumpDir(const char *directory) {
    if (directory == nullptr || directory[0] == '\0') {
        return 1;
    }
    struct stat st {};
    if (lstat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return 1;
    }
    const size_t length = std::strlen(directory);
    const char *format =
        directory[length - 1] == '/' ? "%spid_%%P_index_%%I.core" : "%s/pid_%%P_index_%%I.core";
    char pattern[DDM_LOG_PATH_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (VOS_sprintf_s(pattern, sizeof pattern, format, directory) < 0) {
        return 1;
    }
#pragma GCC diagnostic pop
    // The pattern is recorded only: the kernel's core pattern is system-wide
    // and is never changed by a user program.
    std::memcpy(g_acDumpPath, pattern, sizeof pattern);
    return 0;
}

uint32_t DDM_Log_Init() {
    if (g_pstLogFileLock == nullptr) {
        g_pstLogFileLock = VOS_LockInit();
        if (g_pstLogFileLock == nullptr) {
            return 1;
        }
    }
    char dir[DDM_LOG_PATH_SIZE];
    (void)DDM_Log_GetLogDir(dir, sizeof dir);
    (void)DDM_Log_Set_LogDir(dir);
    (void)DDM_Core_Enable_CoreDump();
    (void)DDM_Core_Set_DumpDir(dir);
    // A user without an account entry still gets the state folder's logs, so
    // start-up goes on.
    for (uint32_t m = 0; m < DDM_LOG_MOD_NUM; ++m) {
        g_aucFilter[m][DDM_LOG_DEBUG].store(0, std::memory_order_relaxed);
        for (uint32_t l = DDM_LOG_INFO; l < DDM_LOG_LEVEL_NUM; ++l) {
            g_aucFilter[m][l].store(1, std::memory_order_relaxed);
        }
    }
    return 0;
}
