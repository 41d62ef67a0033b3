// The files and archives of a log collection, in the app's Documents folder:
//
//   VPN_extention/Log/<name>       each log file the extension sent
//   VPN_extention/PelkClientCS.zip the extension's files
//   PelkClient/PelkClientUI.zip    the app's own log folder PelkClient/log
//   log.zip                        "PelkClientUI.zip" and "PelkClientCS.zip"
//                                  (only the app's when the extension's logs
//                                  could not be had)
//
// The extension's names come from another process: only plain file names
// are written (log_data_reply.h), each 0600 and never through a symbolic
// link, and clearing the folder removes links themselves, never what they
// point to. An archive step that fails closes and removes its partial
// archive, so no half-written zip stays behind to be mailed later.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ios_layer/foundation/value.h"

namespace pelk::app {

inline constexpr const char *kExtensionLogFolder = "VPN_extention";
inline constexpr const char *kExtensionArchiveName = "PelkClientCS.zip";
inline constexpr const char *kAppLogBase = "PelkClient";
inline constexpr const char *kAppArchiveName = "PelkClientUI.zip";
inline constexpr const char *kLogArchiveName = "log.zip";

// Empties VPN_extention/Log (making it when missing) and writes the file of
// each reply in order; a later file of a name replaces an earlier one.
// Replies that cannot be read are skipped with a log line. False when the
// folder could not be had.
bool writeLogToFile(const std::vector<ios::Data> &replies);

// The archive of VPN_extention/Log, or nothing.
std::optional<std::string> compressLogToZip();
// The archive of the app's log folder, or nothing.
std::optional<std::string> compressUILogToZip();
// log.zip of the archives there are (the app's first); its bytes, or
// nothing (also when there is neither: no log.zip is left then).
std::optional<ios::Data> assembleUILog(const std::optional<std::string> &uiArchive,
                                       const std::optional<std::string> &vpnArchive);

}  // namespace pelk::app
