/*
 * Turns a fatal signal or an uncaught C++ exception into a text report and then lets the process
 * die. Installation does the work that allocates or locks: it fills a Prepared slot with folder,
 * header and reason texts and publishes it through g_prepared. SignalHandler and HandleException
 * both draw a number from UncaughtExceptionCount, load that slot and call WriteReport, which takes
 * the backtrace and writes the file and, if enabled, the console copy. Both then restore the
 * default signal actions; one raises the signal again, the other calls the terminate handler found
 * at installation.
 */
#include "extension/shared/crash_handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "extension/shared/console.h"
#include "extension/shared/documents.h"
#include "extension/shared/log_service.h"

namespace pelk::ext {

std::atomic<int32_t> UncaughtExceptionCount{0};

namespace {

// The fatal signals, in the order they are installed.
constexpr int kCrashSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};
constexpr size_t kSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];
constexpr size_t kFolderBytes = 4096;
constexpr size_t kHeaderBytes = 2048;
constexpr size_t kReasonBytes = 512;
constexpr size_t kNameBytes = 512;
constexpr size_t kAltStackBytes = 128 * 1024;
constexpr const char *kReportSuffix = "-PelkClient_crash.txt";

// Everything of a report that is known before the crash.
struct Prepared {
    // Empty when no folder could be had; WriteReport then writes no file but can still make the
    // console copy.
    char folder[kFolderBytes];
    char header[kHeaderBytes];
    size_t header_len;
    // Indexed like kCrashSignals; SignalIndex finds the entry for a signal.
    char reasons[kSignalCount][kReasonBytes];
    // Seconds east of UTC when installed: localtime_r() takes a lock, so the
    // handler turns the clock into local time with this offset.
    long utc_offset;
};

// Two slots: an installation fills the one not in use, then publishes it.
Prepared g_slots[2];
std::atomic<const Prepared *> g_prepared{nullptr};
// Guards g_next_slot, g_texts and the filling of a slot. The handlers never take it, as the thread
// they interrupt may be holding it.
std::mutex g_install_mutex;
size_t g_next_slot = 0;
std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
CrashReportTexts g_texts;

// ------------------------------------------------ async-signal-safe output

// Writes to the report file and, while the console is on, to standard error.
struct Sink {
    int fds[2];
    int count;
};

// write() may take fewer bytes than asked, so the loop goes on from q until left is zero. An error
// ends the output to that descriptor only; the next one is still tried.
void Put(const Sink &s, const char *p, size_t n) {
    for (int i = 0; i < s.count; ++i) {
        const char *q = p;
        size_t left = n;
        while (left > 0) {
            ssize_t w = write(s.fds[i], q, left);
            if (w <= 0) {
                break;  // a report that cannot be written is lost
            }
            q += w;
            left -= static_cast<size_t>(w);
        }
    }
}

void Put(const Sink &s, const char *text) {
    Put(s, text, std::strlen(text));
}

// Decimal text of v into buf (at least 21 bytes); its length.
size_t FormatUint(unsigned long v, char *buf) {
    // The digits come out lowest first: 407 gives "704" in rev, which the second loop turns round.
    // A 64-bit value has at most 20 digits, plus the terminator in buf.
    char rev[21];
    size_t n = 0;
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) {
        buf[i] = rev[n - 1 - i];
    }
    buf[n] = '\0';
    return n;
}

// A bounded text under construction in a caller's buffer.
struct Text {
    char *buf;
    size_t cap;
    size_t len;
    void add(const char *s, size_t n) {
        // len stays at or below cap - 1, so the subtraction cannot wrap and there is room for the
        // terminator. With cap 64 and len 60, at most 3 more bytes go in and the rest is cut off.
        n = std::min(n, cap - 1 - len);
        std::memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void add_uint(unsigned long v, size_t width = 0) {
        char digits[21];
        size_t n = FormatUint(v, digits);
        // Pads with zeros on the left: 7 at width 2 becomes "07", while a number longer than width
        // is kept whole.
        for (size_t k = n; k < width; ++k) {
            add("0", 1);
        }
        add(digits, n);
    }
};

struct Civil {
    long year, month, day, hour, minute, second;
};

// Local calendar time from the clock (days-from-civil inverse, proleptic
// Gregorian).
Civil LocalNow(long utc_offset) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long t = static_cast<long>(ts.tv_sec) + utc_offset;
    long days = t / 86400;
    long secs = t % 86400;
    // Division truncates toward zero, so a time before 1970 needs a step back: t = -1 gives secs
    // -1, corrected to 86399 on day -1.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Counts days from 1 March of year 0, so that a leap day falls at the end of its year. Day 0
    // gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January, with the
    // year 369 + 1600 + 1 = 1970.
    const long z = days + 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, secs / 3600, secs / 60 % 60, secs % 60};
}

// "(\n    Crash i -- <frame>\n...)\n"
void PutFrameList(const Sink &s, void *const *frames, int count) {
    Put(s, "(\n");
    for (int i = 0; i < count; ++i) {
        char line[64];
        Text t{line, sizeof line, 0};
        t.add("    Crash ");
        t.add_uint(static_cast<unsigned long>(i));
        t.add(" -- ");
        Put(s, line, t.len);
        // Passing one frame at a time lets the numbered prefix stand before it.
        // backtrace_symbols_fd() writes straight to a descriptor, without malloc, and ends the
        // frame with a newline.
        for (int k = 0; k < s.count; ++k) {
            backtrace_symbols_fd(&frames[i], 1, s.fds[k]);
        }
    }
    Put(s, ")\n");
}

void PutReport(const Sink &s, const Prepared &p, const Civil &now, const char *name,
               const char *reason, void *const *frames, int count, bool is_signal) {
    Put(s, p.header, p.header_len);
    Put(s, "name: ");
    Put(s, name);
    char when[32];
    Text t{when, sizeof when, 0};
    t.add("\ntime: ");
    t.add_uint(static_cast<unsigned long>(now.year), 4);
    t.add("/");
    t.add_uint(static_cast<unsigned long>(now.month), 2);
    t.add("/");
    t.add_uint(static_cast<unsigned long>(now.day), 2);
    t.add(" ");
    t.add_uint(static_cast<unsigned long>(now.hour), 2);
    t.add(":");
    t.add_uint(static_cast<unsigned long>(now.minute), 2);
    Put(s, when, t.len);
    Put(s, "\nreason: ");
    Put(s, reason);
    Put(s, "\n");
    PutFrameList(s, frames, count);
    if (is_signal) {
        PutFrameList(s, frames, count);
        Put(s, "callStackSymbols:\n(null)\n");
    } else {
        Put(s, "(null)\ncallStackSymbols:\n");
        for (int k = 0; k < s.count; ++k) {
            backtrace_symbols_fd(frames, count, s.fds[k]);
        }
    }
}

// Writes the report: a temporary file, flushed, renamed to its name (a later
// report of the same second replaces it), then the console copy.
void WriteReport(const Prepared &p, const char *name, const char *reason, bool is_signal) {
    void *frames[kCrashBacktraceFrames];
    // Captures up to 128 frames, then keeps the innermost 20, which begin with the handler's own.
    const int count = std::min(backtrace(frames, kCrashBacktraceFrames), kCrashReportFrames);
    const Civil now = LocalNow(p.utc_offset);

    // The folder takes up to 4095 bytes; the slash, the 19-character time and the 21-character
    // suffix add 41, so the 64 spare bytes keep the name from being cut.
    char path[kFolderBytes + 64];
    Text final_path{path, sizeof path, 0};
    final_path.add(p.folder);
    final_path.add("/");
    const unsigned long parts[] = {
        static_cast<unsigned long>(now.year),   static_cast<unsigned long>(now.month),
        static_cast<unsigned long>(now.day),    static_cast<unsigned long>(now.hour),
        static_cast<unsigned long>(now.minute), static_cast<unsigned long>(now.second)};
    for (size_t i = 0; i < 6; ++i) {
        if (i != 0) {
            final_path.add("-");
        }
        final_path.add_uint(parts[i], i == 0 ? 4 : 2);
    }
    final_path.add(kReportSuffix);

    char temp[kFolderBytes + 64];
    Text temp_path{temp, sizeof temp, 0};
    temp_path.add(p.folder);
    temp_path.add("/.crash-");
    // The thread id keeps two threads that crash together from writing into one temporary file.
    temp_path.add_uint(static_cast<unsigned long>(syscall(SYS_gettid)));
    temp_path.add(".tmp");

    int fd = -1;
    if (p.folder[0] != '\0') {
        mkdir(p.folder, 0700);  // made at installation; again if it went away
        // O_TRUNC clears what an earlier crash left under this name; O_NOFOLLOW makes the open
        // fail if the name is a symbolic link.
        fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd >= 0) {
        PutReport(Sink{{fd, -1}, 1}, p, now, name, reason, frames, count, is_signal);
        // Flushed before the rename, so that the final name does not point to data that has yet to
        // reach the disk.
        fsync(fd);
        close(fd);
        rename(temp, path);
    }
    if (console_enabled()) {
        const Sink err{{STDERR_FILENO, -1}, 1};
        Put(err, "Crash:\n");
        PutReport(err, p, now, name, reason, frames, count, is_signal);
    }
}

// Needed before the process ends itself: with SignalHandler still in place, the raised signal or
// the SIGABRT of abort() would come back to it. SIGPIPE is not in the list and stays ignored.
void RestoreDefaultActions() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) {
        sigaction(sig, &sa, nullptr);
    }
}

int SignalIndex(int sig) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kCrashSignals[i] == sig) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ConsoleRaw(const char *text) {
    if (console_enabled()) {
        Put(Sink{{STDERR_FILENO, -1}, 1}, text);
    }
}

// ------------------------------------------------ preparation (normal context)

// The reason format with its first %d and %s filled; other text kept as it
// is (the format comes from a string table and is never handed to printf).
void FillReason(const std::string &format, int sig, const char *info, char *out, size_t size) {
    Text t{out, size, 0};
    bool number_done = false;
    bool text_done = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            if (format[i + 1] == 'd' && !number_done) {
                t.add_uint(static_cast<unsigned long>(sig));
                number_done = true;
                ++i;
                continue;
            }
            if (format[i + 1] == 's' && !text_done) {
                t.add(info);
                text_done = true;
                ++i;
                continue;
            }
        }
        t.add(&format[i], 1);
    }
}

void Prepare(Prepared &p) {
    const CrashReportTexts &x = g_texts;
    // No state folder (or one too long to hold): no report rather than one
    // in some other place.
    const std::string folder = applicationDocumentsDirectory();
    // Cleared first because the slot may hold the folder of an earlier installation; it stays
    // empty unless the directory call returns 0.
    p.folder[0] = '\0';
    if (!folder.empty() && folder.size() < sizeof p.folder &&
        PelkClient_Service_CreateDirEx(folder) == 0) {
        Text f{p.folder, sizeof p.folder, 0};
        f.add(folder.c_str());
    }

    struct utsname u {};
    uname(&u);
    Text h{p.header, sizeof p.header, 0};
    h.add("--------Unhandled exception---------\n");
    h.add(x.device_type_label.c_str());
    h.add(u.machine);
    h.add("\n");
    h.add(x.operating_system_label.c_str());
    h.add(u.sysname);
    h.add(" ");
    h.add(u.release);
    h.add("\n");
    h.add(x.app_version_label.c_str());
    h.add(x.bundle_version.c_str());
    h.add("\n");
    p.header_len = h.len;

    for (size_t i = 0; i < kSignalCount; ++i) {
        FillReason(x.signal_reason_format, kCrashSignals[i],
                   UncaughtExceptionHandler::getSignalStringInfo(kCrashSignals[i]), p.reasons[i],
                   sizeof p.reasons[i]);
    }
    // If the local time cannot be had, the offset is 0 and reports carry UTC.
    const time_t now = time(nullptr);
    struct tm tm {};
    p.utc_offset = localtime_r(&now, &tm) != nullptr ? tm.tm_gmtoff : 0;
}

// The alternate stack of a thread, released when the thread ends.
struct AltStack {
    std::unique_ptr<char[]> memory;
    ~AltStack() {
        if (memory) {
            stack_t ss{};
            // Runs before memory is freed, as a destructor's body comes before the destruction of
            // its members; the kernel must not keep a pointer to a freed stack.
            ss.ss_flags = SS_DISABLE;
            sigaltstack(&ss, nullptr);
        }
    }
};
thread_local AltStack t_alt_stack;

// Allocates, so it belongs to HandleException and not to the signal path. __cxa_demangle() returns
// malloc memory, hence std::free as the deleter; if it fails, the mangled name is used.
std::string TypeName(const std::type_info *type) {
    if (type == nullptr) {
        return "unknown exception";
    }
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? demangled.get() : type->name();
}

}  // namespace

const char *UncaughtExceptionHandler::getSignalStringInfo(int signal) {
    switch (signal) {
        case SIGILL:
            return "SIGILL:illegal instruction (not reset when caught)";
        case SIGABRT:
            return "SIGABRT:abort()";
        case SIGFPE:
            return "SIGFPE:floating point exception";
        case SIGBUS:
            return "SIGBUS:bus error";
        case SIGSEGV:
            return "SIGSEGV:segmentation violation";
        case SIGPIPE:
            return "SIGPIPE: write on a pipe with no one to read it";
        default:
            return "";
    }
}

void SetCrashReportTexts(CrashReportTexts texts) {
    // Prepare reads g_texts under the same mutex, so an installation sees either the old set of
    // texts or the new one, never a mix.
    std::lock_guard<std::mutex> lock(g_install_mutex);
    g_texts = std::move(texts);
}

void PrepareThreadForCrashReports() {
    // A second call on the same thread changes nothing, since replacing the memory would free a
    // stack that is still registered.
    if (t_alt_stack.memory) {
        return;
    }
    auto memory = std::make_unique<char[]>(kAltStackBytes);
    stack_t ss{};
    ss.ss_sp = memory.get();
    ss.ss_size = kAltStackBytes;
    if (sigaltstack(&ss, nullptr) == 0) {
        t_alt_stack.memory = std::move(memory);
    }
}

void InstallUncaughtExceptionHandler() {
    {
        std::lock_guard<std::mutex> lock(g_install_mutex);
        // The first installation fills slot 0, the second slot 1, and so on in turn, so the slot
        // that is published at the moment is not the one being rewritten.
        Prepared &slot = g_slots[g_next_slot];
        g_next_slot = 1 - g_next_slot;
        Prepare(slot);
        // Release pairs with the acquire loads in both handlers: whoever sees the pointer also
        // sees the filled slot.
        g_prepared.store(&slot, std::memory_order_release);
    }
    // The first backtrace() loads the unwinder, which allocates: do it now,
    // not in a signal handler.
    void *warm[2];
    backtrace(warm, 2);
    PrepareThreadForCrashReports();

    std::terminate_handler old = std::set_terminate(HandleException);
    // On a repeated installation old is HandleException itself; storing it would make
    // HandleException call itself instead of the program's earlier handler.
    if (old != HandleException) {
        g_previous_terminate.store(old, std::memory_order_release);
    }
    struct sigaction sa {};
    sa.sa_sigaction = SignalHandler;
    // SA_ONSTACK moves the handler to the alternate stack; without it a stack overflow would leave
    // the handler no room to run.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals) {
        sigaction(sig, &sa, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

void SignalHandler(int signal, siginfo_t * /*info*/, void * /*context*/) {
    const int saved_errno = errno;
    ConsoleRaw("UncaughtExceptionHandler SignalHandler\n");
    const int32_t count = UncaughtExceptionCount.fetch_add(1, std::memory_order_relaxed) + 1;
    const Prepared *p = g_prepared.load(std::memory_order_acquire);
    const int index = SignalIndex(signal);
    if (count <= kMaxCrashReports && p != nullptr && index >= 0) {
        WriteReport(*p, kSignalExceptionName, p->reasons[index], true);
    }
    // Past the report limit the process still has to end: returning from a
    // fault would run the faulting instruction again, forever.
    RestoreDefaultActions();
    errno = saved_errno;
    // Blocked until this handler returns, then delivered with the default
    // action: the process ends by its first cause.
    raise(signal);
}

void HandleException() {
    console("UncaughtExceptionHandler HandleException");
    const int32_t count = UncaughtExceptionCount.fetch_add(1, std::memory_order_relaxed) + 1;
    const Prepared *p = g_prepared.load(std::memory_order_acquire);
    if (count <= kMaxCrashReports && p != nullptr) {
        char name[kNameBytes] = "";
        char reason[kReasonBytes] = "";
        Text n{name, sizeof name, 0};
        Text r{reason, sizeof reason, 0};
        std::exception_ptr current = std::current_exception();
        if (!current) {
            n.add("std::terminate");
            r.add("terminate called without an active exception");
        } else {
            // Rethrowing is the way to learn what an exception_ptr holds. typeid(e) gives the
            // dynamic type, so a std::runtime_error is named as such and not as std::exception.
            try {
                std::rethrow_exception(current);
            } catch (const std::exception &e) {
                n.add(TypeName(&typeid(e)).c_str());
                r.add(e.what());
            } catch (...) {
                // Types outside std::exception have no what() to rely on, so the reason stays
                // empty; throw 42 is reported as "int".
                n.add(TypeName(abi::__cxa_current_exception_type()).c_str());
            }
        }
        WriteReport(*p, name, reason, false);
    }
    // Must come before previous(), which usually ends in abort(): its SIGABRT would otherwise
    // enter SignalHandler and produce a second report.
    RestoreDefaultActions();
    std::terminate_handler previous = g_previous_terminate.load(std::memory_order_acquire);
    std::set_terminate(previous);
    if (previous != nullptr) {
        previous();
    }
    std::abort();
}

}  // namespace pelk::ext
