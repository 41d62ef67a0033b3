// Each program's own container under the state folder, in place of the
// Documents directory of a sandboxed app:
//
//   <state folder>/<container>/Documents/PelkClient/log    log files and crash reports
//
// The app and the extension each name their container at start; the
// extension's files reach the app only through the provider messages.
#pragma once

#include <string>
#include <string_view>

namespace pelk::ext {

inline constexpr std::string_view kAppContainer = "PelkClient";
inline constexpr std::string_view kExtensionContainer = "PelkClientVpn";

// Names this process's container (kAppContainer when never named).
void set_application_container(std::string_view name);

// <state folder>/<container>/Documents; empty when there is no state folder.
std::string application_documents_folder();

// The log folder: the documents folder followed by "/PelkClient/log".
std::string applicationDocumentsDirectory();

}  // namespace pelk::ext
