// The tunnel's DNS servers in the host's resolver, by one of two means:
// - systemd-resolved, when it runs: the servers and routing domains go to the
//   tunnel's link with resolvectl, and vanish with the link;
// - otherwise the resolver file: /etc/resolv.conf is saved into the service's
//   private folder and written with the tunnel's servers; when the tunnel
//   ends it is put back, unless someone else changed it meanwhile (their
//   newer file wins). A copy left by a service that died is put back at the
//   next start. While the tunnel runs the file is watched (inotify): a file
//   that another program writes in its place (a DHCP client at a lease
//   renewal, in place or by a rename) becomes the copy to put back, and the
//   tunnel's servers are written again: at once for the first rewrite of a
//   run, after a pause that doubles for each rewrite that follows within
//   kRewriteSettle of the tunnel's last write (a program that puts its own
//   file back each time), told once and then counted. When the path is a
//   link and the link is replaced, the file it led to gets its own content
//   back.
// The resolver file has no per-domain servers: there the servers answer
// every name whatever the match domains say. The addresses of the servers
// the file named before the tunnel's replaced them, and of each rewrite,
// are handed to the applier before the tunnel's servers go in, which keeps
// them inside the tunnel (resolver_guard.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/settings_validator.h"

namespace pelk::ios::ne {

enum class DnsMode { kAuto, kResolved, kFile, kNone };

inline constexpr const char *kResolvectlPath = "/usr/bin/resolvectl";
inline constexpr const char *kResolvConfPath = "/etc/resolv.conf";
// The resolver file is a few lines; anything much larger is not one.
constexpr size_t kMaxResolvConf = 256 * 1024;
// A rewrite of the resolver file within this long of the tunnel's last
// write of it is the next of a run; a run ends, and its count is told, once
// none has come for this long.
constexpr std::chrono::seconds kRewriteSettle{5};
// The pause before the tunnel's servers go in again at the second rewrite
// of a run, doubled at each one after it up to the bound.
constexpr std::chrono::milliseconds kRewritePauseFirst{250};
constexpr std::chrono::milliseconds kRewritePauseMax{8000};

class DnsBackend {
public:
    virtual ~DnsBackend() = default;
    // Puts the servers of settings in place for the link ifname (replacing
    // what an earlier apply put there); the reason on failure, when nothing
    // of settings stays.
    virtual std::optional<std::string> apply(const std::string &ifname,
                                             const ValidatedSettings &settings,
                                             bool default_route) = 0;
    // Takes out what apply put in place.
    virtual void restore() = 0;
    // A descriptor that becomes readable when what apply put in place may
    // have been changed by someone else (-1: nothing is watched), and the
    // call that takes its events and puts the servers back where they went.
    virtual int watch_fd() const { return -1; }
    virtual void watch_ready() {}

    // Called with the IPv4 addresses (host order) of the LAN's DNS servers
    // that the resolver names for the first time since apply, before the
    // tunnel's servers take their place: the file's at apply, another
    // program's at each rewrite. Only a backend whose servers share one
    // list with the LAN's (the resolver file) calls it.
    using LanServers = std::function<void(const std::vector<uint32_t> &)>;
    void on_lan_servers(LanServers fn) { lan_servers_ = std::move(fn); }

protected:
    LanServers lan_servers_;
};

// kAuto picks resolved when it runs, else the file. resolv_conf is the
// resolver file's path (tests give their own).
std::unique_ptr<DnsBackend> make_dns_backend(DnsMode mode, const PrivateDir &dir,
                                             std::string resolv_conf = kResolvConfPath);

// Puts back a resolver file left behind by a service that ended without
// restoring it.
void recover_resolv_conf(const PrivateDir &dir, const std::string &resolv_conf = kResolvConfPath);

// The resolvectl invocations for settings on ifname; default_route says
// whether the tunnel carries the default route.
std::vector<std::vector<std::string>> resolvectl_commands(const std::string &ifname,
                                                          const ValidatedSettings &settings,
                                                          bool default_route);
// The resolver file written for settings.
std::string resolv_conf_text(const std::string &ifname, const ValidatedSettings &settings);

}  // namespace pelk::ios::ne
