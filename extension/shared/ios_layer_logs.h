// The iOS layer's own lines (the foundation's and the keychain's) join the
// program's log: the app and the extension install this once at start, so
// what the layer refuses or cannot read lands in the log file with the
// program's other lines instead of on the terminal the app draws on.
#pragma once

namespace pelk::ext {

// Hands the foundation's and the keychain's lines to the log writer
// (WriteLog, tag "WORKSPACE"): the foundation's at their own level, the
// keychain's as errors, each named by where it came from.
void route_ios_layer_logs();

}  // namespace pelk::ext
