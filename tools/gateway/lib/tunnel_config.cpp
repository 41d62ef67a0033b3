/*
 * Reads the JSON "tunnel" object, or one fault object, into the plain structs of the header. The
 * parse functions at the end drive the helpers above them: the keys are checked against a fixed
 * list first, then values found in the JSON overwrite the defaults of the structs, so a key left
 * out keeps its default. A bad value makes a helper throw, and the parse functions turn the
 * exception into an error text and an empty result. Relations between fields are checked in
 * validate once the whole object is read.
 */
#include "tools/gateway/lib/tunnel_config.h"

#include <initializer_list>
#include <limits>

#include <nlohmann/json.hpp>

namespace pelk::gw {
namespace {

using nlohmann::json;

// Carries the message from a nested helper up to the parse functions, which have a catch clause
// for it. It does not derive from std::exception, so a handler for that type would let it pass.
struct TunnelConfigError {
    std::string what;
};

// Being noreturn, it may end event_from and action_from, which have no value to return for an
// unknown name.
[[noreturn]] void fail(const std::string &what) {
    throw TunnelConfigError{what};
}

// Refuses a key outside the list, so a misspelt one is reported instead of quietly leaving a
// default in force. It also settles that j is an object, which the lookups by key that follow it
// rely on. A new setting has to be added to the caller's list as well as read.
void check_keys(const json &j, std::initializer_list<const char *> allowed, const char *where) {
    if (!j.is_object()) {
        fail(std::string(where) + ": expected an object");
    }
    for (const auto &item : j.items()) {
        bool known = false;
        for (const char *k : allowed) {
            known = known || item.key() == k;
        }
        if (!known) {
            fail(std::string(where) + ": unknown key \"" + item.key() + "\"");
        }
    }
}

// The key must be present, since at() throws for a missing one; the get_uint overloads test that
// first. A parsed 5 is stored as unsigned, -5 as signed and 5.0 as floating point, so only the
// first form passes.
uint64_t unsigned_at(const json &j, const char *key, uint64_t max, const char *where) {
    const json &v = j.at(key);
    if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
        fail(std::string(where) + "." + key + ": expected an integer 0.." + std::to_string(max));
    }
    return v.get<uint64_t>();
}

// The bound comes from the type of the field, so the cast cannot cut the value: 65536 for a
// uint16_t is refused rather than becoming 0.
template <typename T>
void get_uint(const json &j, const char *key, T &out, const char *where) {
    if (j.contains(key)) {
        out = static_cast<T>(unsigned_at(j, key, std::numeric_limits<T>::max(), where));
    }
}

// Chosen over the overload above for optional fields, as the more specialised template. The field
// stays empty when the key is absent, which keeps "not given" apart from a given 0.
template <typename T>
void get_uint(const json &j, const char *key, std::optional<T> &out, const char *where) {
    if (j.contains(key)) {
        out = static_cast<T>(unsigned_at(j, key, std::numeric_limits<T>::max(), where));
    }
}

// Takes JSON true and false alone; 0, 1 or "true" are refused.
void get_bool(const json &j, const char *key, bool &out, const char *where) {
    if (j.contains(key)) {
        if (!j.at(key).is_boolean()) {
            fail(std::string(where) + "." + key + ": expected true or false");
        }
        out = j.at(key).get<bool>();
    }
}

// Here the second argument is the full path of the value and not only its section, because
// elements of an array such as tunnel.dns have no key of their own.
uint32_t address_of(const json &v, const std::string &where) {
    if (!v.is_string()) {
        fail(where + ": expected a dotted IPv4 address");
    }
    auto a = ipv4_from_text(v.get<std::string>());
    if (!a) {
        fail(where + ": \"" + v.get<std::string>() + "\" is not a dotted IPv4 address");
    }
    return *a;
}

void get_address(const json &j, const char *key, uint32_t &out, const char *where) {
    if (j.contains(key)) {
        out = address_of(j.at(key), std::string(where) + "." + key);
    }
}

void get_address(const json &j, const char *key, std::optional<uint32_t> &out, const char *where) {
    if (j.contains(key)) {
        out = address_of(j.at(key), std::string(where) + "." + key);
    }
}

// Returns a reference into j, so the callers loop over the elements in place and j must outlive
// the loop.
const json &array_at(const json &j, const char *key, const char *where) {
    const json &v = j.at(key);
    if (!v.is_array()) {
        fail(std::string(where) + "." + key + ": expected an array");
    }
    return v;
}

// The inverted mask plus one shares no bit with the inverted mask when the host bits form one low
// run. For 0xFFFFFF00 the inverse is 0xFF, and 0x100 & 0xFF is 0. For 0xFF00FF00 the inverse is
// 0x00FF00FF, and 0x00FF0100 & 0x00FF00FF leaves 0x00FF0000. A mask of 0 passes, so validate tests
// for that separately.
bool contiguous(uint32_t mask) {
    return ((~mask + 1) & ~mask) == 0;
}

// Compares with the output of tunnel_event_name, so the spelling lives in one place. A new event
// must be added to this list too, or its name is refused as unknown.
TunnelEvent event_from(const std::string &s) {
    for (TunnelEvent e : {TunnelEvent::kAcl, TunnelEvent::kVip, TunnelEvent::kKeepalive,
                          TunnelEvent::kKey, TunnelEvent::kPort, TunnelEvent::kDhcp,
                          TunnelEvent::kRenewal, TunnelEvent::kUdp, TunnelEvent::kUp}) {
        if (s == tunnel_event_name(e)) {
            return e;
        }
    }
    fail("tunnel fault.on: unknown event \"" + s + "\"");
}

TunnelAction action_from(const std::string &s) {
    for (TunnelAction a :
         {TunnelAction::kReply, TunnelAction::kSilent, TunnelAction::kRefuse, TunnelAction::kClose,
          TunnelAction::kKick, TunnelAction::kIpUnavailable}) {
        if (s == tunnel_action_name(a)) {
            return a;
        }
    }
    fail("tunnel fault.action: unknown action \"" + s + "\"");
}

// Which actions make sense where.
bool action_allowed(TunnelEvent e, TunnelAction a) {
    using A = TunnelAction;
    // There is no default label, so a compiler can warn about an event left out. The false after
    // the switch covers values outside the enumeration.
    switch (e) {
        case TunnelEvent::kAcl:
        case TunnelEvent::kKeepalive:
        case TunnelEvent::kPort:
            return a == A::kReply || a == A::kSilent || a == A::kClose;
        case TunnelEvent::kVip:
        case TunnelEvent::kKey:
            return a == A::kReply || a == A::kSilent || a == A::kRefuse || a == A::kClose;
        case TunnelEvent::kDhcp:
        case TunnelEvent::kRenewal:
            return a == A::kReply || a == A::kSilent || a == A::kRefuse;
        case TunnelEvent::kUdp:
            return a == A::kSilent;
        case TunnelEvent::kUp:
            return a == A::kClose || a == A::kKick || a == A::kIpUnavailable;
    }
    return false;
}

// Shared by the configuration's fault list and parse_tunnel_fault, so both accept the same
// objects. The event is read before the action, because the default action and the allowed ones
// depend on it.
TunnelFault fault_from(const json &j) {
    const char *w = "tunnel fault";
    check_keys(j, {"on", "action", "session", "delay_ms", "split", "coalesce", "count"}, w);
    if (!j.contains("on") || !j.at("on").is_string()) {
        fail("tunnel fault.on: expected an event name");
    }
    TunnelFault f;
    f.on = event_from(j.at("on").get<std::string>());
    // A udp fault cannot take "reply", so {"on": "udp"} has to mean silent to pass the check
    // below. An "up" fault takes neither default and must name its action.
    std::string action = f.on == TunnelEvent::kUdp ? "silent" : "reply";
    if (j.contains("action")) {
        if (!j.at("action").is_string()) {
            fail("tunnel fault.action: expected an action name");
        }
        action = j.at("action").get<std::string>();
    }
    f.action = action_from(action);
    if (!action_allowed(f.on, f.action)) {
        fail(std::string("tunnel fault: action \"") + tunnel_action_name(f.action) +
             "\" does not apply to \"" + tunnel_event_name(f.on) + "\"");
    }
    get_uint(j, "session", f.session, w);
    get_uint(j, "delay_ms", f.delay_ms, w);
    get_uint(j, "count", f.count, w);
    get_bool(j, "coalesce", f.coalesce, w);
    if (j.contains("split")) {
        for (const json &n : array_at(j, "split", w)) {
            // A zero size is refused along with the too large ones, as a record of no bytes would
            // not advance through the answer.
            if (!n.is_number_unsigned() || n.get<uint64_t>() == 0 ||
                n.get<uint64_t>() > kMaxFrameSize) {
                fail("tunnel fault.split: expected record sizes 1..16384");
            }
            f.split.push_back(n.get<size_t>());
        }
    }
    // Tested after both keys and the action are known. A delay, a count or a session is accepted
    // with the other actions too.
    if ((!f.split.empty() || f.coalesce) && f.action != TunnelAction::kReply) {
        fail("tunnel fault: split and coalesce shape a reply");
    }
    return f;
}

// Writes over the defaults already in d, and checks the times at the end so that given and default
// values are compared together.
void dhcp_from(const json &j, TunnelDhcpConfig &d) {
    const char *w = "tunnel.dhcp";
    check_keys(j, {"server", "relay", "xid", "lease_s", "t1_s", "t2_s", "siaddr"}, w);
    get_address(j, "server", d.server, w);
    get_address(j, "relay", d.relay, w);
    get_uint(j, "xid", d.xid, w);
    get_uint(j, "lease_s", d.lease_s, w);
    get_uint(j, "t1_s", d.t1_s, w);
    get_uint(j, "t2_s", d.t2_s, w);
    get_bool(j, "siaddr", d.siaddr, w);
    if (d.lease_s == 0) {
        fail("tunnel.dhcp.lease_s: must be at least 1");
    }
    uint32_t t1 = d.t1_s.value_or(0);
    uint32_t t2 = d.t2_s.value_or(t1);
    if (t1 > t2 || t2 > d.lease_s) {
        fail("tunnel.dhcp: expected t1_s <= t2_s <= lease_s");
    }
}

void network_from(const json &j, TunnelConfig &c) {
    const char *w = "tunnel";
    if (j.contains("address")) {
        const json &a = j.at("address");
        // A value that is not a string equals neither text, so it ends in the same error as a
        // wrong word.
        if (a == "static") {
            c.address_mode = AddressMode::kStatic;
        } else if (a == "dhcp") {
            c.address_mode = AddressMode::kDhcp;
        } else {
            fail("tunnel.address: expected \"static\" or \"dhcp\"");
        }
    }
    get_address(j, "gateway_address", c.gateway_address, w);
    get_address(j, "mask", c.mask, w);
    if (j.contains("pool")) {
        const json &p = j.at("pool");
        check_keys(p, {"first", "last"}, "tunnel.pool");
        get_address(p, "first", c.pool_first, "tunnel.pool");
        get_address(p, "last", c.pool_last, "tunnel.pool");
    }
    if (j.contains("dns")) {
        for (const json &d : array_at(j, "dns", w)) {
            c.dns.push_back(address_of(d, "tunnel.dns"));
        }
    }
    if (j.contains("routes")) {
        for (const json &r : array_at(j, "routes", w)) {
            check_keys(r, {"destination", "mask"}, "tunnel.routes");
            RouteRow row;
            get_address(r, "destination", row.destination, "tunnel.routes");
            get_address(r, "mask", row.mask, "tunnel.routes");
            c.routes.push_back(row);
        }
    }
    get_uint(j, "route_mode", c.route_mode, w);
}

void validate(const TunnelConfig &c) {
    if (!contiguous(c.mask) || c.mask == 0) {
        fail("tunnel.mask: expected a contiguous netmask");
    }
    if (c.pool_first > c.pool_last) {
        fail("tunnel.pool: first is above last");
    }
    // With the defaults, 0xC6126401 & 0xFFFFFF00 gives 0xC6126400, and so do both pool ends. As
    // the mask is contiguous and first is not above last, two ends inside the subnet put each
    // address between them inside as well. The gateway address itself may lie in the pool, because
    // TunnelHub::allocate_address skips it.
    uint32_t net = c.gateway_address & c.mask;
    if ((c.pool_first & c.mask) != net || (c.pool_last & c.mask) != net) {
        // The pool must lie in the subnet the gateway (and its TUN) is on,
        // so one connected route reaches every virtual address.
        fail("tunnel.pool: must lie in the gateway address's subnet");
    }
    // The limits in this and the following messages are written out as text, so a change to one of
    // the constants needs the message changed with it.
    if (c.dns.size() > kMaxDnsServers) {
        fail("tunnel.dns: at most 3 servers");
    }
    if (c.routes.size() > kMaxRoutes) {
        fail("tunnel.routes: at most 64 routes");
    }
    if (c.idle_timeout_ms < 1000) {
        fail("tunnel.idle_timeout_ms: at least 1000");
    }
    // The upper bound matches TunnelHub::deliver, which drops a packet larger than
    // kMaxFramePayload.
    if (c.mtu < 576 || c.mtu > kMaxFramePayload) {
        fail("tunnel.mtu: expected 576..16368");
    }
}

}  // namespace

// These names are the accepted JSON spelling as well as the text of error messages, so renaming
// one changes which configurations load.
const char *tunnel_event_name(TunnelEvent e) {
    switch (e) {
        case TunnelEvent::kAcl:
            return "acl";
        case TunnelEvent::kVip:
            return "vip";
        case TunnelEvent::kKeepalive:
            return "keepalive";
        case TunnelEvent::kKey:
            return "key";
        case TunnelEvent::kPort:
            return "port";
        case TunnelEvent::kDhcp:
            return "dhcp";
        case TunnelEvent::kRenewal:
            return "renewal";
        case TunnelEvent::kUdp:
            return "udp";
        case TunnelEvent::kUp:
            return "up";
    }
    return "?";
}

// Used by action_from in the same way as the event names: the text returned here is what the JSON
// must contain.
const char *tunnel_action_name(TunnelAction a) {
    switch (a) {
        case TunnelAction::kReply:
            return "reply";
        case TunnelAction::kSilent:
            return "silent";
        case TunnelAction::kRefuse:
            return "refuse";
        case TunnelAction::kClose:
            return "close";
        case TunnelAction::kKick:
            return "kick";
        case TunnelAction::kIpUnavailable:
            return "ip_unavailable";
    }
    return "?";
}

// Fills a local object and returns it only after validate, so a failure hands nothing half read to
// the caller. The error text is written on failure only. tun_name and control_path are not among
// the keys, so the caller sets them afterwards.
std::optional<TunnelConfig> parse_tunnel_config(const json &j, std::string &error) {
    try {
        check_keys(j,
                   {"address", "gateway_address", "pool", "mask", "dns", "routes", "route_mode",
                    "dhcp", "udp_port", "key_word", "idle_timeout_ms", "linger_ms", "mtu",
                    "one_frame_per_record", "faults"},
                   "tunnel");
        TunnelConfig c;
        network_from(j, c);
        if (j.contains("dhcp")) {
            dhcp_from(j.at("dhcp"), c.dhcp);
        }
        get_uint(j, "udp_port", c.udp_port, "tunnel");
        get_uint(j, "key_word", c.key_word, "tunnel");
        get_uint(j, "idle_timeout_ms", c.idle_timeout_ms, "tunnel");
        get_uint(j, "linger_ms", c.linger_ms, "tunnel");
        get_uint(j, "mtu", c.mtu, "tunnel");
        if (j.contains("one_frame_per_record")) {
            if (!j.at("one_frame_per_record").is_boolean()) {
                throw TunnelConfigError{"tunnel.one_frame_per_record: expected true or false"};
            }
            c.one_frame_per_record = j.at("one_frame_per_record").get<bool>();
        }
        if (j.contains("faults")) {
            for (const json &f : array_at(j, "faults", "tunnel")) {
                c.faults.push_back(fault_from(f));
            }
        }
        validate(c);
        return c;
    } catch (const TunnelConfigError &e) {
        // Here what is the data member of the struct, while in the next clause it is the function
        // of the library's exception.
        error = e.what;
    } catch (const json::exception &e) {
        error = e.what();
    }
    return std::nullopt;
}

// Applies the same checks as an entry of "faults", but cannot tell whether the session named in
// the fault exists.
std::optional<TunnelFault> parse_tunnel_fault(const json &j, std::string &error) {
    try {
        return fault_from(j);
    } catch (const TunnelConfigError &e) {
        error = e.what;
    } catch (const json::exception &e) {
        error = e.what();
    }
    return std::nullopt;
}

}  // namespace pelk::gw
