#include "platform/tests/support/route_monitor.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/tests/support/eventually.h"

namespace pelk_test {
namespace {

constexpr const char *kMarker = "198.19.255.254/32";
// How `ip monitor` prints the marker, added or deleted.
constexpr const char *kMarkerSeen = "unreachable 198.19.255.254 table 29999";
// How long one marker is looked for before the next is made: a marker made
// before the monitor listened is never shown.
constexpr std::chrono::milliseconds kMarkerLook{200};

// The capture's size, which is where this monitor's output begins: it
// appends to what an earlier one wrote.
std::streamoff SizeOf(const std::string &capture) {
    std::ifstream in(capture, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

bool Shows(const std::string &capture, std::streamoff from) {
    std::ifstream in(capture, std::ios::binary);
    in.seekg(from);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return text.find(kMarkerSeen) != std::string::npos;
}

}  // namespace

std::unique_ptr<Child> StartRouteMonitor(const std::string &netns, const std::string &capture,
                                         std::string *why) {
    const std::string ip = IpProgram();
    if (netns.empty() || ip.empty()) {
        *why = "a route monitor needs a network namespace of the test's and the ip program";
        return nullptr;
    }
    const std::streamoff from = SizeOf(capture);
    std::unique_ptr<Child> monitor =
        Child::Start({.netns = netns, .argv = {ip, "monitor", "route"}, .log_file = capture}, why);
    if (!monitor) {
        return nullptr;
    }
    const auto marker = [&](const char *verb) {
        return RunTool({ip, "-n", netns, "route", verb, "unreachable", kMarker, "table",
                        kRouteMonitorMarkerTable});
    };
    const bool listens = Eventually(
        [&] {
            const ToolResult added = marker("add");
            const bool seen =
                added.status == 0 && Eventually([&] { return Shows(capture, from); }, kMarkerLook);
            const ToolResult removed = marker("del");
            if (added.status != 0 || removed.status != 0) {
                *why = "marker route: " + added.output + removed.output;
            }
            return seen || Shows(capture, from) || !monitor->Running();
        },
        kToolBound);
    if (!listens || !monitor->Running()) {
        *why = "ip monitor route shows no change: " + *why;
        return nullptr;
    }
    return monitor;
}

}  // namespace pelk_test
