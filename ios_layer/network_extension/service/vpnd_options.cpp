/*
 * Turns the service's arguments into a CommandLine, then builds from it the ServicePlatform that
 * Service::open takes from its factory. Parsing fills in defaults first, lets options override
 * them, and validates paths and the served user only after the last option. A separate check
 * decides whether root may run the extension program as that user. Building the platform first
 * undoes what an earlier run left in the network settings, then hands out factories and claim
 * functions that keep working after the call returns.
 */
#include "ios_layer/network_extension/service/vpnd_options.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "ios_layer/network_extension/service/host_claim.h"
#include "ios_layer/network_extension/service/netlink_applier.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/routes_record.h"
#include "ios_layer/network_extension/service/tun_linux.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {
namespace {

// Succeeds only when the whole text is one decimal number: "12x", "+5", the empty string and a
// value too large for long long give nullopt. A minus sign is accepted, so callers check the range
// themselves.
std::optional<long long> number(const std::string &text) {
    long long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return n;
}

// uid and gid of a user name or number.
bool resolve_user(const std::string &text, uid_t &uid, gid_t &gid, std::string *why) {
    // Holds the strings that pw points to; only the numeric ids are copied out, so nothing refers
    // to it after the return.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    // Text that reads as a number is taken as an id and never looked up as a name.
    if (const std::optional<long long> n = number(text)) {
        if (*n < 0 || *n > 0x7fffffff) {
            *why = "user id " + text + " out of range";
            return false;
        }
        uid = static_cast<uid_t>(*n);
        gid = static_cast<gid_t>(*n);
        // A uid without a passwd entry is still accepted and keeps the gid set above: "1234" gives
        // 1234 for both, unless an entry names another primary group.
        if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
            gid = pw.pw_gid;
        }
        return true;
    }
    // An unknown name can come back as success with a null result, so both are tested.
    if (::getpwnam_r(text.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        *why = "no user " + text;
        return false;
    }
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    return true;
}

}  // namespace

std::optional<CommandLine> parse_command_line(const std::vector<std::string> &args,
                                              const std::string &state_dir,
                                              const std::string &program_path, std::string *why) {
    CommandLine line;
    line.service.state_dir = state_dir;
    line.service.runtime_dir = runtime_dir();
    // "/usr/bin/pelkvpnd" gives "/usr/bin/pelkclient-vpn"; a path without a slash gives
    // "./pelkclient-vpn".
    const size_t slash = program_path.rfind('/');
    line.provider =
        (slash == std::string::npos ? std::string(".") : program_path.substr(0, slash)) +
        "/pelkclient-vpn";
    // Kept as text until the loop is done, so only the last --user is resolved.
    std::optional<std::string> user;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Each option takes a value, so a last argument standing alone is an error whatever it
        // says.
        if (i + 1 >= args.size()) {
            *why = "unknown or incomplete option " + a;
            return std::nullopt;
        }
        const std::string &v = args[++i];
        if (a == "--user") {
            user = v;
        } else if (a == "--provider") {
            line.provider = v;
        } else if (a == "--runtime-dir") {
            line.service.runtime_dir = v;
        } else if (a == "--dns") {
            if (v == "auto") {
                line.dns = DnsMode::kAuto;
            } else if (v == "resolved") {
                line.dns = DnsMode::kResolved;
            } else if (v == "file") {
                line.dns = DnsMode::kFile;
            } else if (v == "none") {
                line.dns = DnsMode::kNone;
            } else {
                *why = "--dns takes auto, resolved, file or none";
                return std::nullopt;
            }
        } else if (a == "--stop-timeout-ms") {
            const std::optional<long long> ms = number(v);
            if (!ms || *ms < 1 || *ms > 600000) {
                *why = "--stop-timeout-ms takes 1 to 600000";
                return std::nullopt;
            }
            line.service.bounds.stop = std::chrono::milliseconds(*ms);
        } else {
            *why = "unknown option " + a;
            return std::nullopt;
        }
    }
    if (state_dir.empty() || state_dir[0] != '/') {
        *why = "no state folder (set PELK_HOME)";
        return std::nullopt;
    }
    if (line.service.runtime_dir.empty() || line.service.runtime_dir[0] != '/') {
        *why = "the runtime folder is not an absolute path";
        return std::nullopt;
    }
    if (user) {
        if (!resolve_user(*user, line.service.user, line.service.group, why)) {
            return std::nullopt;
        }
    } else {
        // The owner of the folder itself, never of what a link points to.
        std::string folder_why;
        // No owner is demanded here because the owner is what is being looked up; Service::open
        // later opens the folder again and demands this user.
        const std::optional<SafeFolder> state =
            open_folder_safely(state_dir, std::nullopt, false, &folder_why);
        if (!state) {
            *why = "state folder refused: " + folder_why;
            return std::nullopt;
        }
        line.service.user = state->st.st_uid;
        line.service.group = state->st.st_gid;
    }
    return line;
}

bool extension_program_allowed(const CommandLine &line, std::string *why) {
    // Without a change from root to another user there is nothing to check, and *why stays
    // untouched.
    if (::geteuid() != 0 || line.service.user == 0) {
        return true;
    }
    return is_safe_program(line.provider, line.service.user, line.service.group, why);
}

ServicePlatform linux_platform(const CommandLine &line, const PrivateDir &service_folder) {
    if (line.dns == DnsMode::kAuto || line.dns == DnsMode::kFile) {
        recover_resolv_conf(service_folder);
    }
    // Service::open puts its runtime lock in the folder this same function names, so both follow
    // one rule.
    const std::string claims = lock_folder_path(line.service, service_folder);
    recover_host_network(service_folder,
                         [&claims](NEError *error) { return claim_host_network(claims, error); });
    ServicePlatform p;
    p.tun = std::make_unique<LinuxTunFactory>();
    p.launcher = std::make_unique<LinuxProviderLauncher>(
        LaunchSpec{line.provider, line.service.user, line.service.group, line.service.state_dir});
    const DnsMode dns = line.dns;
    // The folder is captured by reference and must outlive the platform; dns is a copy, so line
    // need not.
    p.make_applier = [&service_folder, dns] {
        return std::make_unique<LinuxNetworkApplier>(make_dns_backend(dns, service_folder),
                                                     &service_folder);
    };
    // These two capture claims by value because they are called after this function's local is
    // gone.
    p.claim_host = [claims](NEError *error) { return claim_host_network(claims, error); };
    p.host_claimed_elsewhere = [claims] { return host_claimed_elsewhere(claims); };
    return p;
}

}  // namespace pelk::ios::ne
