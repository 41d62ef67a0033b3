// The one log path of every process. A line has an area (the component that
// wrote it) and a named level; the one call formats it and hands it to the
// process's one sink. The named entries above (the engine's facade, the log
// writer of the app and the extension) are thin wrappers over this call, and the sink (the log
// file's writer in the app and the extension, a tool's own printer, a test's recorder) is the only
// place a line leaves the process. Until a sink is installed lines are dropped.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace pelk::log {

// Levels, lowest first. Their numbers are the ones a sink receives.
enum class Level : uint32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Areas. The engine's components keep their module ids (0 to 26, the ids the
// engine's log callback receives); the areas above those are the app's and
// the extension's own lines, written in the log writer's own form.
enum class Area : uint32_t {
    kOsal = 4,    // runtime platform
    kEnv = 5,     // SDK environment start and the adapter's entry points
    kCadm = 6,    // administration module and the adapter
    kCnem = 8,    // SSL tunnel module
    kIpsec = 9,   // IPsec data plane
    kNetf = 10,   // host network filters
    kCauth = 11,  // authentication
    kNetc = 12,   // gateway connections and the TLS client
    kVnic = 14,   // virtual NIC and DNS settings
    kRoute = 15,  // routes
    kProxy = 16,  // proxies, HTTP, name look-up, connect with time-out
    kFrame = 18,  // task manager, registries, event loop, channel manager
    kCertm = 20,  // certificate helpers
    kIpsc = 21,   // L2TP/IPsec connection controller and its packet buffers
    kIke = 22,
    kL2tp = 23,
    kPpp = 24,
    kSite = 25,       // first connect and link selection
    kCauz = 26,       // privilege bracket
    kWorkspace = 27,  // the app's and the extension's own lines
};

// Areas below this one are the engine's modules.
inline constexpr uint32_t kEngineAreas = 27;
// Capacity of one formatted line including its terminator.
inline constexpr uint32_t kLineSize = 1024;

// (area, level, NUL-terminated text valid only during the call). Called from
// any thread, at times concurrently and at times from inside a sink (the
// extension's sink turns an engine line into a line of its own area): it
// serialises its own output and keeps no lock across a nested call.
using Sink = int32_t (*)(uint32_t area, uint32_t level, const char *text);

// The process's one sink; read by every thread without a lock.
extern std::atomic<Sink> g_sink;

// Replaces the sink; null drops every line from then on.
void set_sink(Sink sink);

// The one call: formats at most kLineSize - 1 characters (a longer text is
// cut) and hands the line to the sink. 0 handed on; 1 dropped (missing
// format, or no sink).
uint32_t write(Area area, Level level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t vwrite(Area area, Level level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The same for a text its caller formatted already.
uint32_t write_text(Area area, Level level, const char *text);

}  // namespace pelk::log
