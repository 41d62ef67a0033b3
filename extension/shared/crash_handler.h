// Crash handler: when the process dies of a fatal signal (SIGABRT, SIGILL,
// SIGSEGV, SIGFPE, SIGBUS) or of an uncaught C++ exception, a text report is
// written into the log folder and the process then ends as it would have
// without the handler: by the same signal, or through the terminate handler
// that was in place before (abort()).
//
// The report, "yyyy-MM-dd-HH-mm-ss-PelkClient_crash.txt" (local time), 0600:
//
//   --------Unhandled exception---------
//   <device-type label><machine>
//   <operating-system label><system> <release>
//   <app-version label><bundle version>
//   name: <UncaughtExceptionHandlerSignalExceptionName, or the exception's type>
//   time: yyyy/MM/dd HH:mm
//   reason: <"Signal %d was raised..." with the signal's text, or what()>
//   (                                      the handler's backtrace, <= 20 frames
//       Crash 0 -- <frame>
//   )
//   (... the same frames for a signal; "(null)" for an exception)
//   callStackSymbols:
//   <the frames, one a line, for an exception; "(null)" for a signal>
//
// The signal path is async-signal-safe: every fixed text of the report is
// made at installation; the handler itself only reads the clock, opens,
// writes, renames and calls backtrace()/backtrace_symbols_fd() on an
// alternate stack of the installing thread, never allocates, never takes a
// lock and never waits for another thread. It runs on the crashing thread,
// then restores the default actions and raises the signal again. SIGPIPE is
// ignored rather than treated as a crash: a write to a closed socket is an
// error the caller handles. Reports never carry memory contents, only code
// addresses and symbol names.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace pelk::ext {

inline constexpr int32_t kMaxCrashReports = 20;
inline constexpr int kCrashBacktraceFrames = 128;
inline constexpr int kCrashReportFrames = 20;
inline constexpr const char *kSignalExceptionName = "UncaughtExceptionHandlerSignalExceptionName";

// Crashes handled in this process; reports are made for the first 20.
extern std::atomic<int32_t> UncaughtExceptionCount;

// What the program supplies for the report's first lines: the localized
// labels ("DIAGNOSE_DEV_device_type", "DIAGNOSE_DEV_operating_system",
// "DIAGNOSE_DEV_app_version"; empty when the table has none), the bundle
// version and the localized reason format of a signal, which takes the
// signal's number (%d) and its text (%s) in that order.
struct CrashReportTexts {
    std::string device_type_label;
    std::string operating_system_label;
    std::string app_version_label;
    std::string bundle_version;
    std::string signal_reason_format = "Signal %d was raised. Signal info: %s";
};

// Takes effect at the next installation.
void SetCrashReportTexts(CrashReportTexts texts);

// Installs the terminate handler and the signal handlers, prepares the
// report's fixed text and folder (applicationDocumentsDirectory(), made 0700)
// and gives the calling thread an alternate signal stack. Installing again
// refreshes the prepared text.
void InstallUncaughtExceptionHandler();

// Gives the calling thread an alternate signal stack, so that a crash by
// stack overflow on it still reports (the installing thread has one).
void PrepareThreadForCrashReports();

class exception {
public:
    exception() = delete;
    static void startInstallUncaughtExceptionHandler() { InstallUncaughtExceptionHandler(); }
};

class UncaughtExceptionHandler {
public:
    UncaughtExceptionHandler() = delete;

    // The text of a signal, empty for one without.
    static const char *getSignalStringInfo(int signal);
};

// The hooks.
void HandleException();
void SignalHandler(int signal, siginfo_t *info, void *context);

}  // namespace pelk::ext
