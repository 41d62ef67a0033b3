// The service's command line and the Linux platform it runs on.
//
//   pelkvpnd [--user NAME|UID] [--provider PATH] [--runtime-dir DIR]
//            [--dns auto|resolved|file|none] [--stop-timeout-ms N]
//
// --user         the unprivileged user served besides root (default: the
//                owner of the state folder)
// --provider     the extension program (default: pelkclient-vpn beside
//                pelkvpnd)
// --runtime-dir  the folder of the socket (default: $PELK_RUNTIME_DIR,
//                else <state folder>/run)
// --dns          how DNS servers reach the resolver (default: auto)
// --stop-timeout-ms  how long the extension may take to stop
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/dns_backend.h"
#include "ios_layer/network_extension/service/launcher_linux.h"
#include "ios_layer/network_extension/service/vpnd_service.h"

namespace pelk::ios::ne {

struct CommandLine {
    ServiceOptions service;
    std::string provider;
    DnsMode dns = DnsMode::kAuto;
};

// The options of args (without the program name), with the state folder
// and the program's own path for the defaults; nullopt with the reason.
std::optional<CommandLine> parse_command_line(const std::vector<std::string> &args,
                                              const std::string &state_dir,
                                              const std::string &program_path, std::string *why);

// False (the reason, with the fix, in *why) when the service, as root,
// would run the extension program as another user who can read it, or who
// (or anyone but root) could change or replace it. A program not there yet,
// where only root could put it, is left to the start of a tunnel to report.
bool extension_program_allowed(const CommandLine &line, std::string *why);

// TUN devices, extension processes and rtnetlink with the chosen DNS means.
// A resolver file and routes left by an earlier run are put back first.
ServicePlatform linux_platform(const CommandLine &line, const PrivateDir &service_folder);

}  // namespace pelk::ios::ne
