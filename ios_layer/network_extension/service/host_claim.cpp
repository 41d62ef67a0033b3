/*
 * Names a lock file after the current network namespace and holds a lock on it for as long as a
 * LinuxHostClaim lives. Taking a claim has three outcomes, told apart by the returned pointer and
 * by whether *why was filled: claimed, held by another, or failed. The query at the end goes
 * through the same name and folder but only tests the lock.
 */
#include "ios_layer/network_extension/service/host_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {

// A namespace's device and inode tell it from every other living one.
std::string host_claim_name(std::string *why, const std::string &netns_file) {
    // stat follows the link, so the numbers are those of the namespace itself and not of the entry
    // under /proc.
    struct stat st {};
    if (::stat(netns_file.c_str(), &st) != 0) {
        *why = netns_file + ": " + std::strerror(errno);
        return {};
    }
    // Device 4 and inode 4026531840 give "netns-4-4026531840.claim".
    return "netns-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".claim";
}

std::unique_ptr<LinuxHostClaim> LinuxHostClaim::take(std::shared_ptr<const PrivateDir> folder,
                                                     pid_t *holder, std::string *why) {
    *holder = 0;
    std::string name = host_claim_name(why);
    if (name.empty()) {
        return nullptr;
    }
    UniqueFd fd = folder->lock(name, holder);
    if (!fd) {
        // A known holder or EWOULDBLOCK means the claim is held, and *why stays untouched:
        // claim_host_network tells a held claim from a failure by that alone.
        if (*holder == 0 && errno != EWOULDBLOCK) {
            *why = folder->path() + "/" + name + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<LinuxHostClaim>(
        new LinuxHostClaim(std::move(folder), std::move(name), std::move(fd)));
}

LinuxHostClaim::~LinuxHostClaim() {
    // Hands over the descriptor with the name, so the lock's file and the lock are given up
    // together by the folder, which folder_ has kept alive until now.
    folder_->remove_lock(name_, std::move(fd_));
}

namespace {

// The folder of the claims, as root's: made at the service's start.
std::shared_ptr<const PrivateDir> claim_folder(const std::string &folder_path, std::string *why) {
    std::optional<PrivateDir> opened =
        PrivateDir::open(folder_path, ::geteuid(), ::getegid(), ::geteuid(), why);
    if (!opened) {
        return nullptr;
    }
    // Shared, because a claim needs the folder again in its destructor, after the function that
    // opened it has returned.
    return std::make_shared<const PrivateDir>(std::move(*opened));
}

// Holder 812 adds " (pelkvpnd, process 812)" to the message; 0, an unknown holder, leaves that
// part out.
NEError in_use(pid_t holder) {
    return NEError::service(
        VpnServiceError::kHostNetworkInUse,
        "the tunnel of another VPN service" +
            (holder > 0 ? " (pelkvpnd, process " + std::to_string(holder) + ")" : std::string()) +
            " holds this machine's routes and resolver");
}

}  // namespace

std::unique_ptr<HostClaim> claim_host_network(const std::string &folder_path, NEError *error) {
    std::string why;
    std::shared_ptr<const PrivateDir> folder = claim_folder(folder_path, &why);
    if (!folder) {
        *error =
            NEError::vpn(NEVPNError::kConnectionFailed, "no claim on the host's network: " + why);
        return nullptr;
    }
    pid_t holder = 0;
    std::unique_ptr<LinuxHostClaim> claim = LinuxHostClaim::take(folder, &holder, &why);
    if (claim) {
        return claim;
    }
    // Must come before the refusal below, or a failure to lock would be reported as another
    // service's tunnel.
    if (!why.empty()) {
        *error =
            NEError::vpn(NEVPNError::kConnectionFailed, "no claim on the host's network: " + why);
        return nullptr;
    }
    *error = in_use(holder);
    return nullptr;
}

std::optional<NEError> host_claimed_elsewhere(const std::string &folder_path) {
    std::string why;
    const std::string name = host_claim_name(&why);
    std::shared_ptr<const PrivateDir> folder =
        name.empty() ? nullptr : claim_folder(folder_path, &why);
    pid_t holder = 0;
    // The reason in why is dropped here: a missing name or folder gives the same answer as a free
    // claim.
    if (!folder || !folder->held(name, &holder)) {
        return std::nullopt;
    }
    return in_use(holder);
}

}  // namespace pelk::ios::ne
