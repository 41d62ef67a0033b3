// The log-file service: one rotating log file per process, written by
// WriteLog (write_log.h). Both programs start it with their own file name
// and log type; the type picks the size limit:
//
//   extension  "PelkClient_PelkClientCS.log"  type 1  524288 bytes
//   app        "PelkClient_PelkClientUI.log"  type 0  1048576 bytes
//
// Files in the folder: the live file, named like the service's file, and up
// to 19 backups "%d_%s" of number and file name, 0 the newest. The first
// line that finds the live file over the limit rotates (backup 18 goes,
// every backup moves up one, the live file becomes backup 0) and is itself
// the first line of the new live file. Every file is created 0600 and never
// opened through a symbolic link; folders are made 0700.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace pelk::ext {

inline constexpr const char *kAppLogFileName = "PelkClient_PelkClientUI.log";
inline constexpr const char *kExtensionLogFileName = "PelkClient_PelkClientCS.log";
inline constexpr int kAppLogType = 0;
inline constexpr int kExtensionLogType = 1;
inline constexpr int64_t kAppLogLimit = 1048576;
inline constexpr int64_t kExtensionLogLimit = 524288;
inline constexpr int64_t kLogMaxBackups = 19;

// The one log file of the process.
struct DevLog {
    // Guards every field below and the files themselves.
    std::mutex mutex;
    // Descriptor of the live file, -1 when closed.
    int fd = -1;
    // 1: lines go to the file.
    int64_t enabled = 0;
    // 1 once the service has started; lines reach the file only after that.
    std::atomic<int64_t> started{0};
    int64_t maxBackups = kLogMaxBackups;
    std::string fullPath;
    std::string fileName;
    std::string folder;
};

// Never destroyed: threads that outlive main may write lines while static
// objects are destroyed at exit.
extern DevLog &g_stDevLog;
// The log type given at start; picks the size limit.
extern std::atomic<int> g_logType;

// The size limit of a log type.
int64_t log_size_limit(int log_type);

// Starts the service: the folder (an absolute path) and an empty live file
// are made when missing. 0 started (or already started: then only the log
// type and the remembered folder change), 1 for an empty or relative folder
// or when the folder or the file cannot be made. An empty file name becomes
// kAppLogFileName. Sets the process's file-creation mask to 077.
int PelkClient_Service_Init(const char *folder, const char *fileName, int logType);

// Appends one whole line (rotating first when the live file is over the
// limit). 0 written or nothing to do (service disabled), 1 when the line is
// lost. A live file or folder removed under the service is made again and
// the line written into the new file.
int PelkClient_Service_WriteToFile(DevLog &log, const char *data, size_t length);

// Rotation of the log's files (see above); missing files are skipped.
void PelkClient_Service_MoveFile(DevLog &log);

// Makes every folder along path, each new one 0700 (an existing last folder
// is narrowed to 0700). 0 on success, 1 on failure.
int PelkClient_Service_CreateDirEx(const std::string &path);

// Closes the live file and forgets the start, so that a test can start the
// service again in the same process.
void PelkClient_Service_ResetForTest();

}  // namespace pelk::ext
