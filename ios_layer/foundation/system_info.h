// The system the process runs on, as the platform's process and device
// objects report it. Each value is a setting with a default:
//
//   name, version       the operating system as uname reports it ("Linux",
//                       "6.1.0-28-amd64"): what a person is told about the
//                       system, as in a fault report.
//   interface_version   the version of the platform interfaces this layer
//                       stands in for, "12.4" unless $PELK_SYSTEM_VERSION
//                       names another ("9.3"): what code that branches on the
//                       platform's version compares. The device's
//                       systemVersion starts from it (ios_layer/uikit).
#pragma once

#include <string>
#include <string_view>

namespace pelk::ios {

inline constexpr std::string_view kDefaultInterfaceVersion = "12.4";
inline constexpr std::string_view kInterfaceVersionVariable = "PELK_SYSTEM_VERSION";

struct SystemInfo {
    std::string name;
    std::string version;
    std::string interface_version;
};

// The settings of the process: the defaults until configure_system_info().
SystemInfo system_info();
void configure_system_info(SystemInfo info);

// The defaults: uname's system name and release, and the interface version
// of $PELK_SYSTEM_VERSION when it holds one (digits in up to three
// "."-separated parts, as "9.3" or "10"), else kDefaultInterfaceVersion.
SystemInfo default_system_info();

// Whether text reads as a version: 1 to 3 "."-separated runs of 1 to 4 digits.
bool is_version_text(std::string_view text);

}  // namespace pelk::ios
