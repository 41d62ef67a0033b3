#include "ios_layer/network_extension/service/dns_backend.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/resolver_guard.h"
#include "ios_layer/network_extension/service/tool_runner.h"
#include "platform/base/write_all.h"
#include "platform/bytes/byte_io.h"

namespace pelk::ios::ne {
namespace {

// In the private folder: the file as it was, or a mark that there was none,
// and the file as the service wrote it.
constexpr const char *kSavedName = "resolv.conf.saved";
constexpr const char *kAbsentName = "resolv.conf.absent";
constexpr const char *kWrittenName = "resolv.conf.written";
// What tells of a new resolver file. On the file itself (the link's target
// when the path is a link): a write that ended, and the file unlinked or
// moved away. In its folder, for the file's name: a file written there or
// moved there, and the name removed. A write is looked at once its writer
// closed the file, so that a half-written file is never taken for the new
// one.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
// Room for a good many events at a time; what does not fit is read next.
constexpr size_t kEventBuffer = 16 * (sizeof(inotify_event) + NAME_MAX + 1);

// systemd-resolved's varlink socket: present while it runs.
constexpr const char *kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

bool resolves_every_name(const ValidatedSettings &s, bool default_route) {
    if (!s.match_domains) {
        return default_route;
    }
    for (const std::string &d : *s.match_domains) {
        if (d.empty()) {
            return true;
        }
    }
    return false;
}

FileContents read_path(const std::string &path) {
    return read_file(path, kMaxResolvConf);
}

// Writes in place (truncate and write), so that a link or a mount at the
// path stays what it is.
bool write_in_place(const std::string &path, std::string_view bytes, bool create) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (!fd) {
        return false;
    }
    return pelk::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
}

void forget(const PrivateDir &dir) {
    dir.remove(kWrittenName);
    dir.remove(kSavedName);
    dir.remove(kAbsentName);
}

// Keeps what the resolver file holds now (its bytes, or the mark that there
// is none) as the file to put back at the end, in place of an earlier one.
bool keep_as_original(const PrivateDir &dir, const FileContents &now) {
    if (now.status == FileContents::Status::kOk) {
        return dir.write_atomically(kSavedName, now.bytes) && dir.remove(kAbsentName);
    }
    if (now.status == FileContents::Status::kMissing) {
        return dir.write_atomically(kAbsentName, "") && dir.remove(kSavedName);
    }
    return false;
}

// Puts the saved file back whatever the file holds now: after a write of our
// own that failed half-way.
void put_back(const PrivateDir &dir, const std::string &path) {
    const FileContents saved = dir.read(kSavedName, kMaxResolvConf);
    if (saved.status == FileContents::Status::kOk) {
        if (!write_in_place(path, saved.bytes, true)) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s not restored: %s", path.c_str(),
                           std::strerror(errno));
            return;
        }
    } else if (dir.exists(kAbsentName)) {
        ::unlink(path.c_str());
    }
    forget(dir);
}

void restore_file(const PrivateDir &dir, const std::string &path) {
    const FileContents written = dir.read(kWrittenName, kMaxResolvConf);
    const FileContents saved = dir.read(kSavedName, kMaxResolvConf);
    const bool absent = dir.exists(kAbsentName);
    if (written.status != FileContents::Status::kOk ||
        (saved.status != FileContents::Status::kOk && !absent)) {
        forget(dir);
        return;
    }
    const FileContents now = read_path(path);
    if (now.status != FileContents::Status::kOk || now.bytes != written.bytes) {
        foundation_log(LogLevel::kWarning,
                       "pelkvpnd: %s was changed by someone else meanwhile: left as it is",
                       path.c_str());
    } else if (absent) {
        if (::unlink(path.c_str()) != 0) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s not removed: %s", path.c_str(),
                           std::strerror(errno));
        }
    } else if (!write_in_place(path, saved.bytes, false)) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s not restored: %s", path.c_str(),
                       std::strerror(errno));
        // The copy stays for the next start to try again.
        return;
    } else {
        foundation_log(LogLevel::kNotice, "pelkvpnd: %s restored", path.c_str());
    }
    forget(dir);
}

// True when one of the inotify events in bytes concerns name: any event of
// the file's own watch file_wd, those of the folder's watch that name it,
// and an overflow of the queue. Bytes come from one read of the inotify
// descriptor.
bool events_concern(std::string_view bytes, int file_wd, const std::string &name) {
    pelk::ByteReader r(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    bool concerned = false;
    while (r.remaining() > 0) {
        inotify_event ev{};
        if (!r.read_bytes(&ev, sizeof ev)) {
            break;
        }
        std::string event_name(ev.len, '\0');
        if (!r.read_bytes(event_name.data(), ev.len)) {
            break;
        }
        // The kernel pads the name with zeros.
        event_name.resize(std::strlen(event_name.c_str()));
        // Events lost to a full queue may have told of the file.
        concerned =
            concerned || ev.wd == file_wd || event_name == name || (ev.mask & IN_Q_OVERFLOW) != 0;
    }
    return concerned;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file open at fd, opened again with flags through the descriptor, never
// through a name.
UniqueFd reopen(int fd, int flags) {
    return UniqueFd(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC));
}

// Writes in place as write_in_place does, and keeps the file written open
// for reading in *kept: when the path comes to lead to another file (its
// link replaced), the one written is told apart by it and reached through it
// alone, never by a name that someone may have swapped meanwhile. The
// descriptor written through is closed, as other programs that watch the
// file for a write that ended expect. *kept stays empty where it cannot be
// had (no /proc).
bool write_in_place_kept(const std::string &path, std::string_view bytes, bool create,
                         UniqueFd *kept) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (!fd || !pelk::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        return false;
    }
    *kept = reopen(fd.get(), O_RDONLY);
    return true;
}

// What the open file holds, up to the resolver file's bound.
std::optional<std::string> read_held(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || out.size() + static_cast<size_t>(n) > kMaxResolvConf) {
            return std::nullopt;
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

bool rewrite_held(int fd, std::string_view bytes) {
    const UniqueFd w = reopen(fd, O_WRONLY | O_TRUNC);
    return w && pelk::write_all(w.get(), bytes) && ::fsync(w.get()) == 0;
}

class FileDns final : public DnsBackend {
public:
    FileDns(const PrivateDir &dir, std::string path)
        : dir_(dir),
          path_(std::move(path)),
          name_(path_.substr(path_.rfind('/') + 1)),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
          watch_(::epoll_create1(EPOLL_CLOEXEC)) {
        // The loop watches one descriptor: the file's events and the timer of
        // the pauses between rewrites, under one epoll of their own. Without
        // it the events alone are watched, and rewrites are answered at once.
        epoll_event ev{};
        ev.events = EPOLLIN;
        if (!inotify_ || !timer_ || !watch_ ||
            ::epoll_ctl(watch_.get(), EPOLL_CTL_ADD, inotify_.get(), &ev) != 0 ||
            ::epoll_ctl(watch_.get(), EPOLL_CTL_ADD, timer_.get(), &ev) != 0) {
            watch_.reset();
            timer_.reset();
        }
    }
    ~FileDns() override { restore(); }

    std::optional<std::string> apply(const std::string &ifname, const ValidatedSettings &s,
                                     bool) override {
        if (!s.has_dns || s.dns_servers.empty()) {
            restore();
            return std::nullopt;
        }
        // Not yet written, or the path leads to another file than the one
        // written (which gets its own back): what is there now is the file to
        // put back at the end.
        const bool elsewhere = active_ && leads_elsewhere();
        if (elsewhere) {
            give_back_left_file();
        }
        if (!active_ || elsewhere) {
            const FileContents now = read_path(path_);
            guard(now);
            if (!keep_as_original(dir_, now)) {
                return path_ + " could not be saved";
            }
        }
        std::string text = resolv_conf_text(ifname, s);
        // The record of what was written goes first: a crash between the two
        // steps then finds the original untouched and leaves it alone.
        UniqueFd written;
        if (!dir_.write_atomically(kWrittenName, text) ||
            !write_in_place_kept(path_, text, dir_.exists(kAbsentName), &written)) {
            const std::string why = path_ + " not written: " + std::strerror(errno);
            put_back(dir_, path_);
            active_ = false;
            written_file_.reset();
            stop_watching();
            return why;
        }
        written_ = std::move(text);
        written_file_ = std::move(written);
        last_written_ = Clock::now();
        active_ = true;
        watch();
        arm_timer();
        return std::nullopt;
    }

    void restore() override {
        stop_watching();
        guard_.forget();
        told_bound_ = false;
        rewrite_due_.reset();
        tell_rounds();
        arm_timer();
        if (active_) {
            give_back_left_file();
            restore_file(dir_, path_);
            active_ = false;
        }
        written_file_.reset();
    }

    int watch_fd() const override { return watch_ ? watch_.get() : inotify_.get(); }

    void watch_ready() override {
        const bool concerned = take_events();
        if (timer_) {
            uint64_t expirations = 0;
            (void)!::read(timer_.get(), &expirations, sizeof expirations);
        }
        if (!active_) {
            return;
        }
        if (concerned) {
            // At once, also while the tunnel's servers wait for a pause to
            // go back: the servers of a rewrite are reachable until then.
            guard(read_path(path_));
        }
        const Clock::time_point now = Clock::now();
        if (rewrite_due_ && now >= *rewrite_due_) {
            rewrite_due_.reset();
            write_again_if_replaced(now);
        } else if (concerned && !rewrite_due_) {
            on_change(now);
        } else if (concerned) {
            // A rewrite waits: the watch follows a file renamed into place.
            watch();
        }
        if (!rewrite_due_ && rounds_ > 0 && now - last_written_ >= kRewriteSettle) {
            tell_rounds();
        }
        arm_timer();
    }

private:
    using Clock = std::chrono::steady_clock;

    // Hands on the servers that file (not the tunnel's) names for the first
    // time in this tunnel.
    void guard(const FileContents &file) {
        if (!lan_servers_ || file.status != FileContents::Status::kOk || file.bytes == written_) {
            return;
        }
        bool over_bound = false;
        const std::vector<uint32_t> fresh = guard_.take_new(file.bytes, &over_bound);
        if (over_bound && !told_bound_) {
            told_bound_ = true;
            foundation_log(LogLevel::kWarning,
                           "pelkvpnd: %s named more than %zu DNS servers during the tunnel: "
                           "the others are not kept inside it",
                           path_.c_str(), kMaxGuardedServers);
        }
        if (!fresh.empty()) {
            lan_servers_(fresh);
        }
    }

    // Reads every event waiting; true when one of them may tell of a new
    // resolver file.
    bool take_events() {
        std::string bytes(kEventBuffer, '\0');
        bool concerned = false;
        for (;;) {
            const ssize_t n = ::read(inotify_.get(), bytes.data(), bytes.size());
            if (n <= 0) {
                return concerned;
            }
            concerned = events_concern(std::string_view(bytes.data(), static_cast<size_t>(n)),
                                       file_wd_, name_) ||
                        concerned;
        }
    }

    // Watches the folder for the name, and the file now at the path (a new
    // one after each rename; the watch of a file left behind goes).
    void watch() {
        if (!inotify_) {
            return;
        }
        if (folder_wd_ < 0) {
            folder_wd_ = ::inotify_add_watch(inotify_.get(), parent_folder(path_).c_str(),
                                             kFolderEvents | IN_ONLYDIR);
        }
        const int wd = ::inotify_add_watch(inotify_.get(), path_.c_str(), kFileEvents);
        if (wd >= 0) {
            if (file_wd_ >= 0 && file_wd_ != wd && file_wd_ != folder_wd_) {
                ::inotify_rm_watch(inotify_.get(), file_wd_);
            }
            file_wd_ = wd;
        }
        if (folder_wd_ < 0 && file_wd_ < 0) {
            foundation_log(LogLevel::kWarning, "pelkvpnd: %s not watched: %s", path_.c_str(),
                           std::strerror(errno));
        }
    }

    void stop_watching() {
        for (int *wd : {&file_wd_, &folder_wd_}) {
            if (*wd >= 0) {
                ::inotify_rm_watch(inotify_.get(), *wd);
                *wd = -1;
            }
        }
    }

    // The path no longer leads to the file written: its link was replaced
    // (or the file renamed away or removed).
    bool leads_elsewhere() const {
        struct stat held {};
        struct stat there {};
        return written_file_ && (::fstat(written_file_.get(), &held) != 0 ||
                                 ::stat(path_.c_str(), &there) != 0 || !same_file(held, there));
    }

    // Whether the file at the path is another's than the one written as it
    // was written.
    bool replaced() const {
        if (leads_elsewhere()) {
            return true;
        }
        const FileContents now = read_path(path_);
        return now.status != FileContents::Status::kOk || now.bytes != written_;
    }

    // The pause before the tunnel's servers go in again at the round'th
    // rewrite in a row: none at the first, then doubling up to its bound.
    std::chrono::milliseconds pause_before(unsigned round) const {
        if (!timer_ || round < 2) {
            return std::chrono::milliseconds(0);
        }
        std::chrono::milliseconds pause = kRewritePauseFirst;
        for (unsigned r = 2; r < round && pause < kRewritePauseMax; ++r) {
            pause *= 2;
        }
        return std::min(pause, kRewritePauseMax);
    }

    // Another program may have written the file. The first rewrite of a run
    // is answered at once; one that comes within kRewriteSettle of the
    // tunnel's last write is the next of a run, answered after a pause that
    // doubles each time: a program that puts its own file back as often as
    // the tunnel's goes in costs a write now and then, not a loop, and one
    // line with a count rather than one a round.
    void on_change(Clock::time_point now) {
        if (!replaced()) {
            watch();
            return;
        }
        if (rounds_ > 0 && now - last_written_ < kRewriteSettle) {
            ++rounds_;
            const std::chrono::milliseconds pause = pause_before(rounds_);
            if (pause.count() > 0) {
                rewrite_due_ = now + pause;
                watch();
                return;
            }
        } else {
            tell_rounds();
            rounds_ = 1;
        }
        write_again_if_replaced(now);
    }

    // The count of a run of rewrites, once it has settled or at the end.
    void tell_rounds() {
        if (rounds_ > 1) {
            foundation_log(LogLevel::kNotice,
                           "pelkvpnd: %s was rewritten %u more times in a row during the tunnel: "
                           "the tunnel's servers written again after a growing pause each time",
                           path_.c_str(), rounds_ - 1);
        }
        rounds_ = 0;
    }

    void arm_timer() {
        if (!timer_) {
            return;
        }
        std::optional<Clock::time_point> at;
        if (rewrite_due_) {
            at = *rewrite_due_;
        } else if (rounds_ > 0 && active_) {
            at = last_written_ + kRewriteSettle;
        }
        itimerspec when{};
        if (at) {
            const auto wait =
                std::max<Clock::duration>(*at - Clock::now(), std::chrono::milliseconds(1));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        (void)::timerfd_settime(timer_.get(), 0, &when, nullptr);
    }

    // The path leads to another file than the one written (its link was
    // replaced): the file written would keep the tunnel's servers for good.
    // It gets back its own bytes, which the saved copy holds, through its
    // descriptor; only while it still has a name (a file renamed over the
    // path took that away) and still holds what was written (else someone
    // else wrote it since). A file made for the tunnel where there was none
    // is left: its name is no longer known.
    void give_back_left_file() {
        if (!leads_elsewhere()) {
            return;
        }
        const UniqueFd left = std::move(written_file_);
        struct stat st {};
        if (::fstat(left.get(), &st) != 0 || st.st_nlink == 0) {
            return;
        }
        const std::optional<std::string> holds = read_held(left.get());
        const FileContents saved = dir_.read(kSavedName, kMaxResolvConf);
        if (!holds || *holds != written_ || saved.status != FileContents::Status::kOk) {
            return;
        }
        if (!rewrite_held(left.get(), saved.bytes)) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: %s leads to another file now; the file it led to keeps the "
                           "tunnel's servers: %s",
                           path_.c_str(), std::strerror(errno));
            return;
        }
        foundation_log(LogLevel::kNotice,
                       "pelkvpnd: %s leads to another file now: the file it led to has its own "
                       "content back",
                       path_.c_str());
    }

    // Another program wrote the resolver file: its file becomes the one put
    // back at the end, and the tunnel's servers go in again.
    void write_again_if_replaced(Clock::time_point now) {
        if (!replaced()) {
            watch();
            return;
        }
        give_back_left_file();
        const FileContents there = read_path(path_);
        // Once more just before the tunnel's servers go back: a read at the
        // event may have met the file between another writer's truncation
        // and its write.
        guard(there);
        if (!keep_as_original(dir_, there)) {
            // Left to the other program; at the end its file stays as well.
            foundation_log(LogLevel::kWarning,
                           "pelkvpnd: %s was rewritten during the tunnel and could not be saved: "
                           "left as it is",
                           path_.c_str());
            written_file_.reset();
            stop_watching();
            return;
        }
        UniqueFd written;
        if (!write_in_place_kept(path_, written_, there.status == FileContents::Status::kMissing,
                                 &written)) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: %s was rewritten during the tunnel; the tunnel's servers "
                           "not written again: %s",
                           path_.c_str(), std::strerror(errno));
            written_file_.reset();
            stop_watching();
            return;
        }
        written_file_ = std::move(written);
        last_written_ = now;
        if (rounds_ <= 1) {
            foundation_log(LogLevel::kNotice,
                           "pelkvpnd: %s was rewritten during the tunnel: the tunnel's servers "
                           "written again; the new file returns when the tunnel ends",
                           path_.c_str());
        }
        watch();
    }

    const PrivateDir &dir_;
    std::string path_;
    std::string name_;
    UniqueFd inotify_;
    UniqueFd timer_;
    UniqueFd watch_;
    int folder_wd_ = -1;
    int file_wd_ = -1;
    // The file as this backend wrote it last, and the file it wrote, open
    // for reading.
    std::string written_;
    UniqueFd written_file_;
    bool active_ = false;
    // Rewrites by others in the run under way (0: none), when the tunnel's
    // servers went in last, and when they go in again after a pause.
    unsigned rounds_ = 0;
    Clock::time_point last_written_{};
    std::optional<Clock::time_point> rewrite_due_;
    // The LAN's servers handed on in this tunnel, and whether the bound on
    // them was told.
    ResolverGuard guard_;
    bool told_bound_ = false;
};

class ResolvedDns final : public DnsBackend {
public:
    ~ResolvedDns() override { restore(); }

    std::optional<std::string> apply(const std::string &ifname, const ValidatedSettings &s,
                                     bool default_route) override {
        restore();
        if (!s.has_dns || s.dns_servers.empty()) {
            return std::nullopt;
        }
        ifname_ = ifname;
        for (const std::vector<std::string> &argv : resolvectl_commands(ifname, s, default_route)) {
            std::string why;
            if (run_tool(argv, kToolBound, &why) != 0) {
                restore();
                return "resolvectl " + argv[1] + ": " + why;
            }
        }
        return std::nullopt;
    }

    void restore() override {
        if (ifname_.empty()) {
            return;
        }
        std::string why;
        if (run_tool({kResolvectlPath, "revert", ifname_}, kToolBound, &why) != 0) {
            // The link's entries vanish with the link all the same.
            foundation_log(LogLevel::kWarning, "pelkvpnd: resolvectl revert %s: %s",
                           ifname_.c_str(), why.c_str());
        }
        ifname_.clear();
    }

private:
    std::string ifname_;
};

class NoDns final : public DnsBackend {
public:
    std::optional<std::string> apply(const std::string &, const ValidatedSettings &,
                                     bool) override {
        return std::nullopt;
    }
    void restore() override {}
};

bool resolved_runs() {
    struct stat st {};
    return ::stat(kResolvedSocket, &st) == 0 && S_ISSOCK(st.st_mode) &&
           ::access(kResolvectlPath, X_OK) == 0;
}

}  // namespace

std::vector<std::vector<std::string>> resolvectl_commands(const std::string &ifname,
                                                          const ValidatedSettings &s,
                                                          bool default_route) {
    std::vector<std::string> dns = {kResolvectlPath, "dns", ifname};
    for (uint32_t server : s.dns_servers) {
        dns.push_back(format_ipv4(server));
    }
    const bool every_name = resolves_every_name(s, default_route);
    std::vector<std::string> domain = {kResolvectlPath, "domain", ifname};
    if (every_name) {
        domain.push_back("~.");
    } else if (s.match_domains) {
        for (const std::string &d : *s.match_domains) {
            domain.push_back("~" + d);
        }
    }
    if (!s.domain_name.empty()) {
        domain.push_back(s.domain_name);
    }
    for (const std::string &d : s.search_domains) {
        domain.push_back(d);
    }
    return {dns, domain, {kResolvectlPath, "default-route", ifname, every_name ? "yes" : "no"}};
}

std::string resolv_conf_text(const std::string &ifname, const ValidatedSettings &s) {
    std::string out = "# Written by pelkvpnd for the tunnel " + ifname +
                      "; the previous file returns when the tunnel ends.\n";
    for (uint32_t server : s.dns_servers) {
        out += "nameserver " + format_ipv4(server) + "\n";
    }
    std::vector<std::string> search;
    if (!s.domain_name.empty()) {
        search.push_back(s.domain_name);
    }
    search.insert(search.end(), s.search_domains.begin(), s.search_domains.end());
    if (!search.empty()) {
        out += "search";
        for (const std::string &d : search) {
            out += " " + d;
        }
        out += "\n";
    }
    return out;
}

std::unique_ptr<DnsBackend> make_dns_backend(DnsMode mode, const PrivateDir &dir,
                                             std::string resolv_conf) {
    if (mode == DnsMode::kAuto) {
        mode = resolved_runs() ? DnsMode::kResolved : DnsMode::kFile;
    }
    switch (mode) {
        case DnsMode::kResolved:
            return std::make_unique<ResolvedDns>();
        case DnsMode::kFile:
            return std::make_unique<FileDns>(dir, std::move(resolv_conf));
        case DnsMode::kNone:
        case DnsMode::kAuto:
            break;
    }
    return std::make_unique<NoDns>();
}

void recover_resolv_conf(const PrivateDir &dir, const std::string &resolv_conf) {
    if (dir.exists(kWrittenName)) {
        foundation_log(LogLevel::kNotice, "pelkvpnd: a resolver file of an earlier run is left");
        restore_file(dir, resolv_conf);
    }
}

}  // namespace pelk::ios::ne
