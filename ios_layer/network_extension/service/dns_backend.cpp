#include "ios_layer/network_extension/service/dns_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/ipv4_text.h"
#include "ios_layer/network_extension/service/tool_runner.h"
#include "platform/base/write_all.h"

namespace pelk::ios::ne {
namespace {

// In the private folder: the file as it was, or a mark that there was none,
// and the file as the service wrote it.
constexpr const char *kSavedName = "resolv.conf.saved";
constexpr const char *kAbsentName = "resolv.conf.absent";
constexpr const char *kWrittenName = "resolv.conf.written";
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

class FileDns final : public DnsBackend {
public:
    FileDns(const PrivateDir &dir, std::string path) : dir_(dir), path_(std::move(path)) {}
    ~FileDns() override { restore(); }

    std::optional<std::string> apply(const std::string &ifname, const ValidatedSettings &s,
                                     bool) override {
        if (!s.has_dns || s.dns_servers.empty()) {
            restore();
            return std::nullopt;
        }
        if (!active_) {
            const FileContents now = read_path(path_);
            bool saved = false;
            if (now.status == FileContents::Status::kMissing) {
                saved = dir_.write_atomically(kAbsentName, "");
            } else if (now.status == FileContents::Status::kOk) {
                saved = dir_.write_atomically(kSavedName, now.bytes);
            }
            if (!saved) {
                return path_ + " could not be saved";
            }
        }
        const std::string text = resolv_conf_text(ifname, s);
        // The record of what was written goes first: a crash between the two
        // steps then finds the original untouched and leaves it alone.
        if (!dir_.write_atomically(kWrittenName, text) ||
            !write_in_place(path_, text, dir_.exists(kAbsentName))) {
            const std::string why = path_ + " not written: " + std::strerror(errno);
            put_back(dir_, path_);
            active_ = false;
            return why;
        }
        active_ = true;
        return std::nullopt;
    }

    void restore() override {
        if (active_) {
            restore_file(dir_, path_);
            active_ = false;
        }
    }

private:
    const PrivateDir &dir_;
    std::string path_;
    bool active_ = false;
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
