// The service's edges to the system, as interfaces: the tunnel device, the
// extension's process, and the application of network settings. The Linux
// versions (TUN, fork and exec, rtnetlink and the resolver) stand beside
// in-process fakes that let tests run whole sessions inside one process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/settings_validator.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::ne {

struct TunDevice {
    UniqueFd fd;
    std::string name;
    int ifindex = 0;
};

class TunFactory {
public:
    virtual ~TunFactory() = default;
    virtual std::optional<TunDevice> create(std::string *why) = 0;
};

// A running extension.
class ProviderProcess {
public:
    virtual ~ProviderProcess() = default;
    // Becomes readable when the extension has ended.
    virtual int exit_fd() const = 0;
    // Collects the ended extension; its exit status (or -signal) in *status.
    virtual bool reap(int *status) = 0;
    // Asks it to end, then makes it end.
    virtual void terminate() = 0;
    virtual void kill() = 0;
    virtual long id() const = 0;
    // Readable when the extension wrote to its standard error; -1 when its
    // output is not taken.
    virtual int output_fd() const { return -1; }
    // Takes what the extension wrote (passed on to the service's own
    // standard error); false once nothing more can come.
    virtual bool read_output() { return false; }
    // The last line the extension wrote to its standard error.
    virtual std::string last_output_line() const { return {}; }
};

class ProviderLauncher {
public:
    virtual ~ProviderLauncher() = default;
    // Starts the extension with channel (its end of the socket pair).
    virtual std::unique_ptr<ProviderProcess> launch(UniqueFd channel, std::string *why) = 0;
};

// Puts one session's settings into the system and takes them out again.
class NetworkApplier {
public:
    virtual ~NetworkApplier() = default;
    // Replaces what an earlier apply put in place with settings. On failure
    // the reason comes back and nothing stays in place: neither these
    // settings nor the earlier ones.
    virtual std::optional<std::string> apply(const TunDevice &tun,
                                             const ValidatedSettings &settings) = 0;
    // Takes out everything apply put in place.
    virtual void clear() = 0;
    // A descriptor that becomes readable when the host's links, addresses
    // or routes change (-1: none is watched); on_host_change is called on
    // the service's loop each time it is.
    virtual int host_change_fd() const { return -1; }
    virtual void on_host_change() {}
    // A descriptor that becomes readable when someone else may have changed
    // the resolver settings apply put in place (-1: nothing is watched), and
    // the call that takes its events and puts back what was changed.
    virtual int resolver_watch_fd() const { return -1; }
    virtual void on_resolver_change() {}
};

// A session's hold on the host's network settings, let go when destroyed.
class HostClaim {
public:
    virtual ~HostClaim() = default;
};

struct ServicePlatform {
    std::unique_ptr<TunFactory> tun;
    std::unique_ptr<ProviderLauncher> launcher;
    std::function<std::unique_ptr<NetworkApplier>()> make_applier;
    // Claims the host's network for a session's settings; nullptr with
    // *error when it is refused. Unset where the settings touch nothing
    // that other services share (the in-process fakes).
    std::function<std::unique_ptr<HostClaim>(NEError *error)> claim_host;
    // The refusal claim_host would give now, asked without claiming; unset
    // or nothing when none is known.
    std::function<std::optional<NEError>()> host_claimed_elsewhere;
};

}  // namespace pelk::ios::ne
