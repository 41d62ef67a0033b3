#include "platform/tests/support/route_monitor.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/tests/support/eventually.h"

namespace pelk_test {
namespace {

// The marker made once the monitor started, and the one made before it
// stops.
constexpr const char *kStartMarker = "198.19.255.254";
constexpr const char *kStopMarker = "198.19.255.253";
// How long one marker is looked for before the next is made: a marker made
// before the monitor listened is never shown.
constexpr std::chrono::milliseconds kMarkerLook{200};

// The capture's size: where what comes next begins, as the monitor
// appends to what was written before.
long long SizeOf(const std::string &capture) {
    std::ifstream in(capture, std::ios::binary | std::ios::ate);
    return in ? static_cast<long long>(in.tellg()) : 0;
}

bool Shows(const std::string &capture, long long from, const std::string &text) {
    std::ifstream in(capture, std::ios::binary);
    in.seekg(from);
    const std::string tail(std::istreambuf_iterator<char>(in), {});
    return tail.find(text) != std::string::npos;
}

}  // namespace

std::unique_ptr<RouteMonitor> RouteMonitor::Start(const std::string &netns,
                                                  const std::string &capture, std::string *why) {
    const std::string ip = IpProgram();
    if (netns.empty() || ip.empty()) {
        *why = "a route monitor needs a network namespace of the test's and the ip program";
        return nullptr;
    }
    const long long from = SizeOf(capture);
    ChildLaunch launch;
    launch.netns = netns;
    launch.argv = {ip, "monitor", "route"};
    launch.log_file = capture;
    std::unique_ptr<Child> child = Child::Start(launch, why);
    if (!child) {
        return nullptr;
    }
    std::unique_ptr<RouteMonitor> monitor(new RouteMonitor(netns, capture, std::move(child)));
    if (!monitor->ShowsMarker(kStartMarker, from, why)) {
        return nullptr;
    }
    return monitor;
}

bool RouteMonitor::Stop(std::string *why) {
    const bool whole = ShowsMarker(kStopMarker, SizeOf(capture_), why);
    child_->Stop();
    return whole;
}

bool RouteMonitor::ShowsMarker(const char *address, long long from, std::string *why) {
    const std::string ip = IpProgram();
    const std::string seen =
        std::string("unreachable ") + address + " table " + kRouteMonitorMarkerTable;
    const auto marker = [&](const char *verb) {
        return RunTool({ip, "-n", netns_, "route", verb, "unreachable",
                        std::string(address) + "/32", "table", kRouteMonitorMarkerTable});
    };
    // A marker that cannot be made or taken out again ends the wait: the
    // test's routes would not be as it made them.
    bool marker_failed = false;
    const bool shown = Eventually(
        [&] {
            const ToolResult added = marker("add");
            const bool now = added.status == 0 &&
                             Eventually([&] { return Shows(capture_, from, seen); }, kMarkerLook);
            const ToolResult removed = marker("del");
            marker_failed = added.status != 0 || removed.status != 0;
            if (marker_failed) {
                *why = "marker route: " + added.output + removed.output;
            }
            return marker_failed || now || Shows(capture_, from, seen) || !child_->Running();
        },
        kToolBound);
    if (marker_failed) {
        return false;
    }
    if (!shown || !child_->Running()) {
        *why = "ip monitor route did not show the marker route " + std::string(address);
        return false;
    }
    return true;
}

}  // namespace pelk_test
