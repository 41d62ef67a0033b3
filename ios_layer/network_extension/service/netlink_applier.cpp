#include "ios_layer/network_extension/service/netlink_applier.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/json_body.h"
#include "ios_layer/network_extension/service/nl_handles.h"

namespace pelk::ios::ne {
namespace {

NlAddr make_addr(uint32_t address, int prefix_length) {
    const uint32_t be = htonl(address);
    NlAddr a(nl_addr_build(AF_INET, &be, sizeof be));
    if (a) {
        nl_addr_set_prefixlen(a.get(), prefix_length);
    }
    return a;
}

std::string prefix_text(const Ipv4Prefix &p) {
    return format_ipv4(p.address) + "/" + std::to_string(p.prefix_length);
}

std::string nl_error(int err) {
    return nl_geterror(err);
}

// In the service's folder: the routes outside the tunnel in place.
constexpr const char *kRoutesName = "routes.added";
constexpr size_t kMaxRoutesRecord = 256 * 1024;
constexpr const char *kBootIdPath = "/proc/sys/kernel/random/boot_id";
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
constexpr size_t kBootIdSize = 36;
// The link of a route outside the tunnel that refuses traffic (unreachable).
constexpr int kRefused = 0;
// The record's list of the unreachable IPv6 halves in place.
constexpr const char *kIpv6Key = "ipv6Unreachable";

// The half a record's entry names (0 or 1); -1 for anything else.
int ipv6_half_of(const Json &j) {
    for (int half = 0; half < kIpv6Halves; ++half) {
        if (j.is_string() && j.get_ref<const std::string &>() == kIpv6HalfText[half]) {
            return half;
        }
    }
    return -1;
}

}  // namespace

struct LinuxNetworkApplier::Netlink {
    Netlink() : sock(nl_socket_alloc()) {
        if (sock != nullptr && nl_connect(sock, NETLINK_ROUTE) != 0) {
            nl_socket_free(sock);
            sock = nullptr;
        }
    }
    ~Netlink() {
        if (sock != nullptr) {
            nl_socket_free(sock);
        }
    }
    Netlink(const Netlink &) = delete;
    Netlink &operator=(const Netlink &) = delete;

    nl_sock *sock;
};

std::vector<Ipv4Prefix> tunnel_route_prefixes(const std::vector<Ipv4Prefix> &included) {
    std::vector<Ipv4Prefix> out;
    for (const Ipv4Prefix &p : included) {
        if (p.prefix_length == 0) {
            out.push_back({0x00000000u, 1});
            out.push_back({0x80000000u, 1});
        } else {
            out.push_back(p);
        }
    }
    std::vector<Ipv4Prefix> unique;
    for (const Ipv4Prefix &p : out) {
        if (std::find(unique.begin(), unique.end(), p) == unique.end()) {
            unique.push_back(p);
        }
    }
    return unique;
}

namespace {

bool takes_default_route(const ValidatedSettings &s) {
    return std::any_of(s.included_routes.begin(), s.included_routes.end(),
                       [](const Ipv4Prefix &p) { return p.prefix_length == 0; });
}

}  // namespace

bool routed_into_tunnel(const std::vector<Ipv4Prefix> &included, uint32_t address) {
    return std::any_of(included.begin(), included.end(),
                       [&](const Ipv4Prefix &p) { return prefix_contains(p, address); });
}

std::optional<std::string> LinuxNetworkApplier::set_link(int ifindex, int mtu, bool up) {
    rtnl_link *raw = nullptr;
    int err = rtnl_link_get_kernel(nl_->sock, ifindex, nullptr, &raw);
    RtLink link(raw);
    if (err < 0) {
        return "link " + std::to_string(ifindex) + ": " + nl_error(err);
    }
    RtLink change(rtnl_link_alloc());
    if (!change) {
        return std::string("out of memory");
    }
    if (mtu > 0) {
        rtnl_link_set_mtu(change.get(), static_cast<unsigned>(mtu));
    }
    if (up) {
        rtnl_link_set_flags(change.get(), IFF_UP);
    } else {
        rtnl_link_unset_flags(change.get(), IFF_UP);
    }
    err = rtnl_link_change(nl_->sock, link.get(), change.get(), 0);
    if (err < 0) {
        return "link " + std::to_string(ifindex) + " not changed: " + nl_error(err);
    }
    return std::nullopt;
}

std::optional<std::string> LinuxNetworkApplier::add_address(int ifindex, const Ipv4Prefix &a) {
    RtAddr addr(rtnl_addr_alloc());
    NlAddr local = make_addr(a.address, a.prefix_length);
    if (!addr || !local) {
        return std::string("out of memory");
    }
    rtnl_addr_set_ifindex(addr.get(), ifindex);
    rtnl_addr_set_family(addr.get(), AF_INET);
    rtnl_addr_set_local(addr.get(), local.get());
    rtnl_addr_set_prefixlen(addr.get(), a.prefix_length);
    const int err = rtnl_addr_add(nl_->sock, addr.get(), 0);
    if (err < 0) {
        return "address " + prefix_text(a) + ": " + nl_error(err);
    }
    addresses_.push_back(a);
    return std::nullopt;
}

namespace {

// A route on link ifindex, or an unreachable one for ifindex 0.
RtRoute build_route(const Ipv4Prefix &dst, uint32_t gateway, int ifindex) {
    NlAddr d = make_addr(dst.address, dst.prefix_length);
    if (ifindex == kRefused) {
        return unreachable_route(d.get());
    }
    RtRoute route(rtnl_route_alloc());
    rtnl_nexthop *nh = rtnl_route_nh_alloc();
    if (!route || !d || nh == nullptr) {
        if (nh != nullptr) {
            rtnl_route_nh_free(nh);
        }
        return nullptr;
    }
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    rtnl_route_set_scope(route.get(), gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
    rtnl_route_set_dst(route.get(), d.get());
    rtnl_route_nh_set_ifindex(nh, ifindex);
    if (gateway != 0) {
        NlAddr gw = make_addr(gateway, 32);
        rtnl_route_nh_set_gateway(nh, gw.get());
    }
    rtnl_route_add_nexthop(route.get(), nh);
    return route;
}

// Takes route out; 0 or a libnl error.
int delete_route(nl_sock *sock, const OutsideRoute &r) {
    RtRoute route = build_route(r.destination, r.gateway, r.ifindex);
    return sock == nullptr ? -NLE_BAD_SOCK
           : !route        ? -NLE_NOMEM
                           : rtnl_route_delete(sock, route.get(), 0);
}

// True when a removal that returned err leaves no such route: none on these
// terms (ESRCH, ENOENT), or no link of that index, which takes its routes
// with it and whose index is not handed out again within a boot.
bool route_gone(int err) {
    return err == 0 || err == -NLE_OBJ_NOTFOUND || err == -NLE_NODEV;
}

// The record in dir written during boot; empty for none, or for a record
// of another boot (which the start dropped).
RoutesRecord recorded_in_boot(const PrivateDir &dir, const std::string &boot) {
    if (boot.empty() || !dir.exists(kRoutesName)) {
        return {};
    }
    const FileContents file = dir.read(kRoutesName, kMaxRoutesRecord);
    std::string why;
    std::optional<RoutesRecord> record = file.status == FileContents::Status::kOk
                                             ? parse_routes_record(file.bytes, &why)
                                             : std::nullopt;
    if (!record || record->boot != boot) {
        return {};
    }
    return std::move(*record);
}

}  // namespace

LinuxNetworkApplier::LinuxNetworkApplier(std::unique_ptr<DnsBackend> dns, const PrivateDir *record)
    : nl_(std::make_unique<Netlink>()),
      dns_(std::move(dns)),
      record_(record),
      boot_(current_boot_id()) {
    // What the start could not take out stays in the record: kept there
    // whenever this applier rewrites it, and tried again at each clear.
    if (record_ != nullptr) {
        RoutesRecord record = recorded_in_boot(*record_, boot_);
        left_over_ = std::move(record.routes);
        ipv6_left_over_ = record.ipv6_blocks;
    }
}

LinuxNetworkApplier::~LinuxNetworkApplier() {
    clear();
}

namespace {

std::optional<OutsideRoute> route_from_json(const Json &j) {
    const std::string *destination = j.is_object() ? json_string(j, "destination") : nullptr;
    const std::string *gateway = j.is_object() ? json_string(j, "gateway") : nullptr;
    if (destination == nullptr || gateway == nullptr) {
        return std::nullopt;
    }
    const std::optional<uint32_t> d = parse_ipv4(*destination);
    const std::optional<uint32_t> g = parse_ipv4(*gateway);
    const std::optional<int64_t> length = json_integer(j, "prefixLength");
    const std::optional<int64_t> ifindex = json_integer(j, "ifindex");
    // Link 0 stands for an unreachable route, which has no gateway.
    if (!d || !g || !length || *length < 0 || *length > 32 || !ifindex || *ifindex < 0 ||
        *ifindex > 0x7fffffff || (*ifindex == kRefused && *g != 0)) {
        return std::nullopt;
    }
    return OutsideRoute{{*d, static_cast<int>(*length)}, *g, static_cast<int>(*ifindex)};
}

}  // namespace

bool is_boot_id(std::string_view text) {
    if (text.size() != kBootIdSize) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string current_boot_id() {
    std::ifstream in(kBootIdPath);
    std::string id;
    std::getline(in, id);
    return is_boot_id(id) ? id : std::string();
}

std::string routes_record_text(std::string_view boot, const std::vector<OutsideRoute> &routes,
                               unsigned ipv6_blocks) {
    Json list = Json::array();
    for (const OutsideRoute &r : routes) {
        list.push_back({{"destination", format_ipv4(r.destination.address)},
                        {"prefixLength", r.destination.prefix_length},
                        {"gateway", format_ipv4(r.gateway)},
                        {"ifindex", r.ifindex}});
    }
    Json body{{"routes", std::move(list)}};
    if (!boot.empty()) {
        body["boot"] = boot;
    }
    if (ipv6_blocks != 0) {
        Json halves = Json::array();
        for (int half = 0; half < kIpv6Halves; ++half) {
            if ((ipv6_blocks & (1u << half)) != 0) {
                halves.push_back(kIpv6HalfText[half]);
            }
        }
        body[kIpv6Key] = std::move(halves);
    }
    return dump_json(body);
}

std::optional<RoutesRecord> parse_routes_record(std::string_view text, std::string *why) {
    const std::optional<Json> body = parse_json_object(text, why);
    const Json *routes = body ? json_array(*body, "routes") : nullptr;
    if (routes == nullptr) {
        if (body) {
            *why = "no list of routes";
        }
        return std::nullopt;
    }
    RoutesRecord record;
    if (body->contains("boot")) {
        const std::string *boot = json_string(*body, "boot");
        if (boot == nullptr || !is_boot_id(*boot)) {
            *why = "a boot that is not a boot id";
            return std::nullopt;
        }
        record.boot = *boot;
    }
    for (const Json &j : *routes) {
        if (std::optional<OutsideRoute> r = route_from_json(j)) {
            record.routes.push_back(*r);
        } else {
            ++record.skipped;
        }
    }
    if (body->contains(kIpv6Key)) {
        const Json *halves = json_array(*body, kIpv6Key);
        if (halves == nullptr) {
            *why = "IPv6 blocks that are not a list";
            return std::nullopt;
        }
        for (const Json &j : *halves) {
            const int half = ipv6_half_of(j);
            if (half < 0) {
                ++record.skipped;
            } else {
                record.ipv6_blocks |= 1u << half;
            }
        }
    }
    return record;
}

bool LinuxNetworkApplier::record_outside(const Route *pending, unsigned pending_ipv6) {
    if (record_ == nullptr) {
        return true;
    }
    const unsigned ipv6 = ipv6_blocks_ | ipv6_left_over_ | pending_ipv6;
    std::vector<OutsideRoute> list = left_over_;
    for (const Route &r : routes_) {
        if (r.ifindex != ifindex_) {
            list.push_back({r.destination, r.gateway, r.ifindex});
        }
    }
    for (const Ipv4Prefix &d : refused_) {
        list.push_back({d, 0, kRefused});
    }
    if (pending != nullptr) {
        list.push_back({pending->destination, pending->gateway, pending->ifindex});
    }
    if (list.empty() && ipv6 == 0) {
        return record_->remove(kRoutesName);
    }
    return record_->write_atomically(kRoutesName, routes_record_text(boot_, list, ipv6));
}

std::optional<std::string> LinuxNetworkApplier::add_route(const Route &r) {
    RtRoute route = build_route(r.destination, r.gateway, r.ifindex);
    if (!route) {
        return std::string("out of memory");
    }
    // A route outside the tunnel is written down before it exists: a crash
    // between the two steps leaves a record of a route that is not there,
    // which the next start finds gone.
    const bool outside = r.ifindex != ifindex_;
    if (outside && !record_outside(&r)) {
        return "route " + prefix_text(r.destination) + " not recorded: " + std::strerror(errno);
    }
    const int err = rtnl_route_add(nl_->sock, route.get(), NLM_F_EXCL);
    if (err == -NLE_EXIST) {
        // The host already routes this prefix on the same terms: it stays
        // the host's, and is left in place afterwards.
        foundation_log(LogLevel::kWarning, "pelkvpnd: route %s exists already: left to the host",
                       prefix_text(r.destination).c_str());
        if (outside) {
            record_outside(nullptr);
        }
        return std::nullopt;
    }
    if (err < 0) {
        if (outside) {
            record_outside(nullptr);
        }
        return "route " + prefix_text(r.destination) + ": " + nl_error(err);
    }
    routes_.push_back(r);
    return std::nullopt;
}

std::optional<LinuxNetworkApplier::Path> LinuxNetworkApplier::path_to(uint32_t address,
                                                                      int tun_ifindex,
                                                                      std::string *why) {
    NlAddr dst = make_addr(address, 32);
    rtnl_route *raw = nullptr;
    const int err = dst ? rtnl_route_lookup(nl_->sock, dst.get(), &raw) : -NLE_NOMEM;
    RtRoute result(raw);
    if (err < 0 || !result) {
        *why = "no route to " + format_ipv4(address) + ": " + nl_error(err);
        return std::nullopt;
    }
    if (rtnl_route_get_type(result.get()) != RTN_UNICAST ||
        rtnl_route_get_nnexthops(result.get()) < 1) {
        *why = format_ipv4(address) + " is not reached through a gateway or link";
        return std::nullopt;
    }
    rtnl_nexthop *nh = rtnl_route_nexthop_n(result.get(), 0);
    Path path{0, rtnl_route_nh_get_ifindex(nh)};
    if (path.ifindex == tun_ifindex || path.ifindex <= 0) {
        *why = format_ipv4(address) + " is reached only through the tunnel";
        return std::nullopt;
    }
    if (nl_addr *gw = rtnl_route_nh_get_gateway(nh);
        gw != nullptr && nl_addr_get_family(gw) == AF_INET && nl_addr_get_len(gw) == 4) {
        uint32_t be;
        std::memcpy(&be, nl_addr_get_binary_addr(gw), sizeof be);
        path.gateway = ntohl(be);
    }
    return path;
}

std::optional<std::string> LinuxNetworkApplier::apply_network(const TunDevice &tun,
                                                              const ValidatedSettings &s) {
    if (nl_->sock == nullptr) {
        return std::string("no rtnetlink socket");
    }
    const std::vector<Ipv4Prefix> into_tunnel = tunnel_route_prefixes(s.included_routes);
    // The paths outside the tunnel are looked up before the tunnel's routes
    // exist, so they are the paths the host used until now.
    std::vector<Route> outside;
    if (routed_into_tunnel(into_tunnel, s.remote_address)) {
        std::string why;
        std::optional<Path> p = path_to(s.remote_address, tun.ifindex, &why);
        if (!p) {
            return "no path to the gateway outside the tunnel: " + why;
        }
        outside.push_back({{s.remote_address, 32}, p->gateway, p->ifindex});
    }
    for (const Ipv4Prefix &excluded : s.excluded_routes) {
        std::string why;
        std::optional<Path> p = path_to(excluded.address, tun.ifindex, &why);
        if (!p) {
            foundation_log(LogLevel::kWarning, "pelkvpnd: excluded route %s left out: %s",
                           prefix_text(excluded).c_str(), why.c_str());
            continue;
        }
        outside.push_back({excluded, p->gateway, p->ifindex});
    }
    ifindex_ = tun.ifindex;
    if (auto e = set_link(tun.ifindex, s.mtu, true)) {
        return e;
    }
    for (const Ipv4Prefix &a : s.addresses) {
        if (auto e = add_address(tun.ifindex, a)) {
            return e;
        }
    }
    for (const Route &r : outside) {
        if (auto e = add_route(r)) {
            return e;
        }
    }
    if (takes_default_route(s)) {
        if (auto e = block_ipv6()) {
            return e;
        }
    }
    for (const Ipv4Prefix &p : into_tunnel) {
        if (auto e = add_route({p, 0, tun.ifindex})) {
            return e;
        }
    }
    return std::nullopt;
}

std::optional<std::string> LinuxNetworkApplier::block_ipv6() {
    for (int half = 0; half < kIpv6Halves; ++half) {
        const unsigned bit = 1u << half;
        // Written down first, as the routes outside the tunnel are.
        if (!record_outside(nullptr, bit)) {
            return std::string("IPv6 block not recorded: ") + std::strerror(errno);
        }
        const int err = add_ipv6_unreachable(nl_->sock, half);
        if (err == 0) {
            ipv6_blocks_ |= bit;
            continue;
        }
        record_outside(nullptr);
        if (err == -NLE_AF_NOSUPPORT) {
            // A host without IPv6 has none that could leave.
            foundation_log(LogLevel::kNotice, "pelkvpnd: no IPv6 on this host: none to block");
            return std::nullopt;
        }
        if (err == -NLE_EXIST) {
            foundation_log(LogLevel::kWarning,
                           "pelkvpnd: IPv6 route %s exists already: left to the host",
                           kIpv6HalfText[half]);
            continue;
        }
        return std::string("IPv6 not blocked (") + kIpv6HalfText[half] + "): " + nl_error(err);
    }
    return std::nullopt;
}

void LinuxNetworkApplier::on_host_change() {
    monitor_.drain();
    if (ifindex_ != 0 && nl_->sock != nullptr) {
        follow_outer_paths();
    }
}

namespace {

bool same_route(const HostRoute &h, const Ipv4Prefix &destination, uint32_t gateway, int ifindex) {
    return h.unicast && h.destination == destination && h.gateway == gateway &&
           h.ifindex == ifindex;
}

}  // namespace

void LinuxNetworkApplier::follow_outer_paths() {
    std::string why;
    const std::optional<std::vector<HostRoute>> table = main_routes(nl_->sock, ifindex_, &why);
    if (!table) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s", why.c_str());
        return;
    }
    // The host's own paths: the table without the routes put in place here.
    std::vector<HostRoute> host;
    std::copy_if(table->begin(), table->end(), std::back_inserter(host), [&](const HostRoute &h) {
        const bool pinned = std::any_of(routes_.begin(), routes_.end(), [&](const Route &r) {
            return r.ifindex != ifindex_ && same_route(h, r.destination, r.gateway, r.ifindex);
        });
        const bool refused = !h.unicast && std::find(refused_.begin(), refused_.end(),
                                                     h.destination) != refused_.end();
        return !pinned && !refused;
    });
    // A route whose link went is gone with it and waits for a path. One
    // that the kernel still holds but that leads nowhere now (its link
    // down, its next hop dead) makes way for a live path, and stays while
    // there is none: its packets are lost rather than sent into the tunnel.
    for (auto r = routes_.begin(); r != routes_.end();) {
        const auto held = std::find_if(table->begin(), table->end(), [&](const HostRoute &h) {
            return same_route(h, r->destination, r->gateway, r->ifindex);
        });
        const bool gone = held == table->end();
        if (r->ifindex == ifindex_ || (!gone && held->live) ||
            (!gone && !best_outer_path(host, r->destination.address))) {
            ++r;
            continue;
        }
        if (!gone) {
            take_out({r->destination, r->gateway, r->ifindex});
        }
        foundation_log(LogLevel::kWarning, "pelkvpnd: route %s lost its path (link %d)",
                       prefix_text(r->destination).c_str(), r->ifindex);
        unpinned_.push_back(*r);
        r = routes_.erase(r);
    }
    std::vector<Route> waiting;
    for (const Route &r : unpinned_) {
        if (!pin_again(r, best_outer_path(host, r.destination.address))) {
            waiting.push_back(r);
        }
    }
    unpinned_ = std::move(waiting);
    if (!record_outside(nullptr)) {
        foundation_log(LogLevel::kError, "pelkvpnd: record of the routes outside the tunnel: %s",
                       std::strerror(errno));
    }
}

void LinuxNetworkApplier::take_out(const OutsideRoute &r) {
    if (const int err = delete_route(nl_->sock, r); !route_gone(err)) {
        foundation_log(LogLevel::kError, "pelkvpnd: route %s not removed: %s",
                       prefix_text(r.destination).c_str(), nl_error(err).c_str());
        left_over_.push_back(r);
    }
}

bool LinuxNetworkApplier::pin_again(const Route &r, const std::optional<Path> &path) {
    const auto refused = std::find(refused_.begin(), refused_.end(), r.destination);
    if (path && refused != refused_.end()) {
        // Same prefix and metric: the refusing route makes way first.
        take_out({r.destination, 0, kRefused});
        refused_.erase(refused);
    }
    if (path) {
        const Route moved{r.destination, path->gateway, path->ifindex};
        if (auto e = add_route(moved)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
        } else {
            foundation_log(LogLevel::kNotice, "pelkvpnd: route %s pinned again: via %s, link %d",
                           prefix_text(r.destination).c_str(), format_ipv4(path->gateway).c_str(),
                           path->ifindex);
            return true;
        }
    }
    // Without a path outside, the tunnel's own connections would follow
    // its routes into it: they are refused at once instead, so that each
    // attempt fails fast and the next finds the path when it comes.
    if (std::find(refused_.begin(), refused_.end(), r.destination) == refused_.end()) {
        const Route refuse{r.destination, 0, kRefused};
        const size_t before = routes_.size();
        if (auto e = add_route(refuse)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s", e->c_str());
        } else if (routes_.size() > before) {
            routes_.pop_back();
            refused_.push_back(r.destination);
        }
    }
    return false;
}

std::optional<std::string> LinuxNetworkApplier::apply(const TunDevice &tun,
                                                      const ValidatedSettings &s) {
    clear();
    if (auto e = apply_network(tun, s)) {
        clear();
        return e;
    }
    if (auto e = dns_->apply(tun.name, s, takes_default_route(s))) {
        clear();
        return e;
    }
    foundation_log(LogLevel::kNotice,
                   "pelkvpnd: %s: %zu addresses, %zu routes, %zu DNS servers, MTU %d applied",
                   tun.name.c_str(), addresses_.size(), routes_.size(), s.dns_servers.size(),
                   s.mtu);
    return std::nullopt;
}

void LinuxNetworkApplier::remove_left_over() {
    for (int half = 0; half < kIpv6Halves; ++half) {
        const unsigned bit = 1u << half;
        if ((ipv6_left_over_ & bit) != 0 && route_gone(delete_ipv6_unreachable(nl_->sock, half))) {
            ipv6_left_over_ &= ~bit;
        }
    }
    std::vector<OutsideRoute> kept;
    for (const OutsideRoute &r : left_over_) {
        const int err = delete_route(nl_->sock, r);
        if (err == 0) {
            foundation_log(LogLevel::kNotice, "pelkvpnd: route %s left over removed",
                           prefix_text(r.destination).c_str());
        } else if (!route_gone(err)) {
            foundation_log(LogLevel::kError, "pelkvpnd: route %s left over not removed: %s",
                           prefix_text(r.destination).c_str(), nl_error(err).c_str());
            kept.push_back(r);
        }
    }
    left_over_ = std::move(kept);
}

void LinuxNetworkApplier::clear() {
    dns_->restore();
    if (nl_->sock == nullptr) {
        return;
    }
    // Routes on the tunnel's link go with the link; a route outside it
    // that stays is kept in the record and tried again.
    std::vector<OutsideRoute> kept;
    for (auto r = routes_.rbegin(); r != routes_.rend(); ++r) {
        const int err = delete_route(nl_->sock, {r->destination, r->gateway, r->ifindex});
        if (route_gone(err)) {
            continue;
        }
        foundation_log(LogLevel::kError, "pelkvpnd: route %s not removed: %s",
                       prefix_text(r->destination).c_str(), nl_error(err).c_str());
        if (r->ifindex != ifindex_) {
            kept.push_back({r->destination, r->gateway, r->ifindex});
        }
    }
    routes_.clear();
    unpinned_.clear();
    for (const Ipv4Prefix &d : refused_) {
        if (const int err = delete_route(nl_->sock, {d, 0, kRefused}); !route_gone(err)) {
            foundation_log(LogLevel::kError, "pelkvpnd: route %s not removed: %s",
                           prefix_text(d).c_str(), nl_error(err).c_str());
            kept.push_back({d, 0, kRefused});
        }
    }
    refused_.clear();
    for (int half = 0; half < kIpv6Halves; ++half) {
        const unsigned bit = 1u << half;
        if ((ipv6_blocks_ & bit) == 0) {
            continue;
        }
        if (const int err = delete_ipv6_unreachable(nl_->sock, half); !route_gone(err)) {
            foundation_log(LogLevel::kError, "pelkvpnd: IPv6 route %s not removed: %s",
                           kIpv6HalfText[half], nl_error(err).c_str());
            ipv6_left_over_ |= bit;
        }
    }
    ipv6_blocks_ = 0;
    remove_left_over();
    left_over_.insert(left_over_.end(), kept.begin(), kept.end());
    if (!record_outside(nullptr)) {
        foundation_log(LogLevel::kError, "pelkvpnd: record of the routes outside the tunnel: %s",
                       std::strerror(errno));
    }
    for (const Ipv4Prefix &a : addresses_) {
        RtAddr addr(rtnl_addr_alloc());
        NlAddr local = make_addr(a.address, a.prefix_length);
        if (addr && local) {
            rtnl_addr_set_ifindex(addr.get(), ifindex_);
            rtnl_addr_set_family(addr.get(), AF_INET);
            rtnl_addr_set_local(addr.get(), local.get());
            rtnl_addr_set_prefixlen(addr.get(), a.prefix_length);
            rtnl_addr_delete(nl_->sock, addr.get(), 0);
        }
    }
    addresses_.clear();
    if (ifindex_ != 0) {
        // Down, so that a device kept alive by a stray descriptor carries
        // nothing.
        set_link(ifindex_, 0, false);
        ifindex_ = 0;
    }
}

namespace {

// Takes out the IPv6 halves an earlier run blocked; those it cannot.
unsigned remove_earlier_ipv6_blocks(nl_sock *sock, unsigned blocks) {
    unsigned kept = 0;
    for (int half = 0; half < kIpv6Halves; ++half) {
        if ((blocks & (1u << half)) == 0) {
            continue;
        }
        const int err = delete_ipv6_unreachable(sock, half);
        if (err == 0) {
            foundation_log(LogLevel::kNotice, "pelkvpnd: IPv6 route %s of an earlier run removed",
                           kIpv6HalfText[half]);
        } else if (!route_gone(err)) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: IPv6 route %s of an earlier run not removed: %s (kept in "
                           "the record for the next start)",
                           kIpv6HalfText[half], nl_error(err).c_str());
            kept |= 1u << half;
        }
    }
    return kept;
}

}  // namespace

void recover_routes(const PrivateDir &dir) {
    if (!dir.exists(kRoutesName)) {
        return;
    }
    const FileContents file = dir.read(kRoutesName, kMaxRoutesRecord);
    std::string why = "unreadable";
    const std::optional<RoutesRecord> record = file.status == FileContents::Status::kOk
                                                   ? parse_routes_record(file.bytes, &why)
                                                   : std::nullopt;
    if (!record) {
        dir.remove(kRoutesName);
        foundation_log(LogLevel::kError, "pelkvpnd: record of an earlier run's routes %s: dropped",
                       why.c_str());
        return;
    }
    // The routes of another boot went with it; the same terms may now
    // stand for a route of the host's own, which is never ours to remove.
    const std::string boot = current_boot_id();
    if (record->boot.empty() || boot.empty() || record->boot != boot) {
        dir.remove(kRoutesName);
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: record of an earlier run's routes %s: dropped unused",
                       record->boot.empty() ? "names no boot"
                       : boot.empty() ? "cannot be matched to this boot (its id is unreadable)"
                                      : "is of another boot");
        return;
    }
    if (record->skipped > 0) {
        foundation_log(LogLevel::kError,
                       "pelkvpnd: %zu unreadable routes of an earlier run's record skipped",
                       record->skipped);
    }
    NlSock sock(nl_socket_alloc());
    if (sock && nl_connect(sock.get(), NETLINK_ROUTE) != 0) {
        sock.reset();
    }
    std::vector<OutsideRoute> kept;
    for (const OutsideRoute &r : record->routes) {
        const int err = delete_route(sock.get(), r);
        if (err == 0) {
            foundation_log(LogLevel::kNotice, "pelkvpnd: route %s of an earlier run removed",
                           prefix_text(r.destination).c_str());
        } else if (!route_gone(err)) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: route %s of an earlier run not removed: %s (kept in the "
                           "record for the next start)",
                           prefix_text(r.destination).c_str(), nl_error(err).c_str());
            kept.push_back(r);
        }
    }
    const unsigned kept_ipv6 = remove_earlier_ipv6_blocks(sock.get(), record->ipv6_blocks);
    const bool recorded =
        kept.empty() && kept_ipv6 == 0
            ? dir.remove(kRoutesName)
            : dir.write_atomically(kRoutesName, routes_record_text(boot, kept, kept_ipv6));
    if (!recorded) {
        foundation_log(LogLevel::kError, "pelkvpnd: record of an earlier run's routes: %s",
                       std::strerror(errno));
    }
}

}  // namespace pelk::ios::ne
