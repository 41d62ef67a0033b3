// Routing tables as Linux lists them, for the readers' tests and seeds.
#pragma once

namespace route_fuzz {

// /proc/net/route with a default route through eth0 and its link's route.
inline constexpr const char *kIpv4WithDefault =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t010112C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "eth0\t000112C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
// /proc/net/ipv6_route with a default route through eth0.
inline constexpr const char *kIpv6WithDefault =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000000 00000002 00000000 80200001       lo\n";
// Both tables of a device off every network but a link of its own: the
// link's route, and defaults that only refuse ("unreachable default").
inline constexpr const char *kNoDefault =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t000112C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

}  // namespace route_fuzz
