// `ip monitor route` started for a test that reads what the kernel said of
// the routes it changes next. The program subscribes to the kernel's route
// notices a moment after it starts; a change made before that is missed, so
// the monitor is handed over only once it has shown a marker change of its
// own: a route added to and taken out of a table nothing looks up.
#pragma once

#include <memory>
#include <string>

#include "platform/tests/support/child_process.h"

namespace pelk_test {

// The marker: unreachable 198.19.255.254/32 in this table, gone again when
// the monitor is handed over.
inline constexpr const char *kRouteMonitorMarkerTable = "29999";

// `ip monitor route` inside network namespace netns (a name under
// /run/netns), its output appended to capture, once it listens; null (the
// reason in *why) when it does not start or shows no marker within the
// tool bound.
std::unique_ptr<Child> StartRouteMonitor(const std::string &netns, const std::string &capture,
                                         std::string *why);

}  // namespace pelk_test
