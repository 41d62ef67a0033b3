// One tunnel's host settings per network namespace. Routes belong to the
// namespace and the resolver file to the machine, not to a service: a
// second service (another user's, with a state folder of its own) whose
// tunnel put its routes beside the first one's would carry or cut the other
// user's traffic, and each service would put back the resolver file the
// other one wrote. So a service claims the namespace for as long as a
// tunnel of its own has settings in place: from its first settings until
// the session has ended, also across a reconnect that sends them again. A
// start only asks whether another service holds the claim, and does not
// take it: a start that waits for its login (a login form left open, an
// app quit on it) holds no other service up, and a refusal tells of a
// tunnel that runs. The claim is a write lock (of the open file, tested
// without taking it) on a file in root's own folder (nobody else may make,
// replace or rename a name there, and the file is opened without following
// a link), named by the namespace's device and inode. The kernel lets the
// lock go when the service ends, also by a crash; namespaces of their own
// (a test's, a container's) have claims of their own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/service/service_platform.h"

namespace pelk::ios::ne {

// The calling process's network namespace.
inline constexpr const char *kOwnNetns = "/proc/self/ns/net";

// "netns-<device>-<inode>.claim" for the network namespace of netns_file (a
// namespace's file, as kOwnNetns or one under /run/netns); empty with the
// reason in *why when it cannot be told.
std::string host_claim_name(std::string *why, const std::string &netns_file = kOwnNetns);

class LinuxHostClaim final : public HostClaim {
public:
    // Takes the claim on the calling process's namespace in folder without
    // waiting. nullptr when it is held: *holder is then the holder's process
    // id (0 when unknown); or when it cannot be taken (*why set, *holder 0).
    static std::unique_ptr<LinuxHostClaim> take(std::shared_ptr<const PrivateDir> folder,
                                                pid_t *holder, std::string *why);
    ~LinuxHostClaim() override;

private:
    LinuxHostClaim(std::shared_ptr<const PrivateDir> folder, std::string name, UniqueFd fd)
        : folder_(std::move(folder)), name_(std::move(name)), fd_(std::move(fd)) {}

    std::shared_ptr<const PrivateDir> folder_;
    std::string name_;
    UniqueFd fd_;
};

// The claim a session of the Linux platform takes before its first
// settings: refused with VpnServiceError::kHostNetworkInUse while another
// service holds it. folder_path is root's folder of locks (the service's
// own folder for a service that is not root).
std::unique_ptr<HostClaim> claim_host_network(const std::string &folder_path, NEError *error);

// The refusal claim_host_network would give now (another service's tunnel
// holds the claim), found without taking the claim; nothing when it is free
// or cannot be told, which the take at the first settings then decides.
std::optional<NEError> host_claimed_elsewhere(const std::string &folder_path);

}  // namespace pelk::ios::ne
