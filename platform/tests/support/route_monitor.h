// `ip monitor route` started for a test that reads what the kernel said of
// the routes it changes. The program subscribes to the kernel's route
// notices a moment after it starts, and prints each notice some time after
// the kernel queued it: on a loaded machine a change made just after the
// start is missed, and one made just before the stop is queued but never
// printed. So the monitor is handed over only once it has shown a marker
// change of its own (a route added to and taken out of a table nothing
// looks up), and stopped only once it has shown a second one: the kernel
// queues notices in order, so everything before that marker is written.
#pragma once

#include <memory>
#include <string>

#include "platform/tests/support/child_process.h"

namespace pelk_test {

// The markers: unreachable routes in this table, gone again at once.
inline constexpr const char *kRouteMonitorMarkerTable = "29999";

class RouteMonitor {
public:
    // `ip monitor route` inside network namespace netns (a name under
    // /run/netns), its output appended to capture, once it listens; null
    // (the reason in *why) when it does not start or shows no marker within
    // the tool bound.
    static std::unique_ptr<RouteMonitor> Start(const std::string &netns, const std::string &capture,
                                               std::string *why);
    ~RouteMonitor() = default;
    RouteMonitor(const RouteMonitor &) = delete;
    RouteMonitor &operator=(const RouteMonitor &) = delete;

    // Stops the monitor once it has written every notice the kernel queued
    // before this call, so that the capture is whole; false (the reason in
    // *why) when it did not show the closing marker within the tool bound
    // (it is stopped all the same).
    bool Stop(std::string *why);

private:
    RouteMonitor(std::string netns, std::string capture, std::unique_ptr<Child> child)
        : netns_(std::move(netns)), capture_(std::move(capture)), child_(std::move(child)) {}
    // Makes marker changes until the capture shows one from `from` on.
    bool ShowsMarker(const char *address, long long from, std::string *why);

    std::string netns_;
    std::string capture_;
    std::unique_ptr<Child> child_;
};

}  // namespace pelk_test
