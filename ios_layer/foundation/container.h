// Container folders: each deliverable keeps its own files under the state
// folder (platform/core/pelk_state_dir.h), as each has its own container on
// the platform:
//   <state>/containers/<deliverable>/Documents   log files, crash reports
//   <state>/containers/<deliverable>/Library     user defaults (Preferences/)
// Every folder is made on first use with mode 0700.
#pragma once

#include <string>
#include <string_view>

namespace pelk::ios {

// The deliverables' container names.
inline constexpr std::string_view kAppDeliverable = "PelkClient";
inline constexpr std::string_view kExtensionDeliverable = "PelkClientVpn";

// Names this process's deliverable; set once at start, before any container
// is asked for. False (and nothing changes) for a name that cannot be one
// folder name: empty, ".", "..", holding "/" or a NUL, or over 255 bytes.
bool set_deliverable_name(std::string_view name);
// The name set, else the program's own file name.
std::string deliverable_name();

// The folders, made if missing. Empty, with a log line, when there is no
// state folder, the name is invalid, or a folder cannot be made.
std::string container_path(std::string_view deliverable);
std::string container_path();
std::string documents_path(std::string_view deliverable);
std::string documents_path();
std::string library_path(std::string_view deliverable);
std::string library_path();

// Why container_path(deliverable) comes back empty, for the person who can
// fix it: "no state folder (set PELK_HOME, XDG_STATE_HOME or HOME)", or the
// state folder with the folder that cannot be made or reached and the
// system's cause ("the state folder /s cannot be used: cannot make or reach
// /s/containers: Permission denied"). Empty when the container can be had.
std::string container_problem(std::string_view deliverable);
std::string container_problem();

}  // namespace pelk::ios
