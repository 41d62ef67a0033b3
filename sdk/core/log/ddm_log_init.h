// One-time initialisation of the log facade: the log folder under the state
// folder, the facade's own error file for failures during start-up, the
// core-dump settings, and the enable matrix.
#pragma once

#include <cstdint>
#include <sys/types.h>

inline constexpr uint32_t DDM_LOG_PATH_SIZE = 1024;
// Name of the log folder inside the log root.
inline constexpr const char *DDM_LOG_DIR_NAME = "log";

// Guards creation of the log folder; created by DDM_Log_Init.
extern void *g_pstLogFileLock;
// The log folder, ending in "/" when not empty; empty until initialised.
extern char g_acLogDir[DDM_LOG_PATH_SIZE];
// Core file pattern recorded for the log folder (the system-wide setting is
// never changed).
extern char g_acDumpPath[DDM_LOG_PATH_SIZE];
// Permission bits of the error file.
extern const uint16_t g_mode;

// 0 on success; 1 when the lock cannot be created.
uint32_t DDM_Log_Init();
// Sets the folder under which the log folder is made (for tests, and for a
// build that keeps its files elsewhere); null or empty selects the state folder.
void DDM_Log_SetRoot(const char *root);
// Appends one formatted text to "<log folder><pid>_LogInfo.log", or to the
// log root while no log folder is set; never to the working directory.
// 0 written, 1 not written.
uint32_t DDM_Log_ErrorLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

uint32_t DDM_Log_GetLogDir(char *destination, uint32_t size);
uint32_t DDM_Log_Ensure_LogDir(const char *path);
// 1 when path is a directory (not a symbolic link), else 0.
uint32_t DDM_Log_FolderExist(const char *path);
uint32_t DDM_Log_Set_LogDir(const char *directory);
uint32_t DDM_Core_Enable_CoreDump();
uint32_t DDM_Core_Set_CoreFileSize(uint64_t size);
uint32_t DDM_Core_Set_DumpDir(const char *directory);
