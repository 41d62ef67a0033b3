// DNS backends on Linux: resolvectl, run by argv from its fixed path, and
// the managed resolver file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/hostnet/netf_dns.h"
#include "sdk/tunnel/hostnet/netf_dns_backend.h"
#include "platform/base/write_all.h"

namespace pelk::hostnet {
namespace {

// A resolver file is a few lines; anything far larger is not one.
constexpr size_t kResolvMax = 64 * 1024;

std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    (void)inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

class ResolvedBackend final : public DnsBackend {
public:
    bool save(const char * /*service*/, std::string & /*why*/) override {
        // "revert" gives the interface back the servers it had from its
        // own configuration: nothing needs keeping.
        return true;
    }

    bool set(const char *text, const char *service, const std::vector<uint32_t> &servers,
             std::string &why) override {
        std::vector<std::string> args = {NETF_RESOLVECTL_PATH, "dns", service};
        for (uint32_t s : servers) {
            args.push_back(dotted(s));
        }
        if (servers.empty()) {
            args.emplace_back("");  // an empty server list clears the interface's list
        }
        return run(text, args, why);
    }

    bool flush(const char *text, std::string &why) override {
        return run(text, {NETF_RESOLVECTL_PATH, "flush-caches"}, why);
    }

    bool restore(const char *text, const char *service, std::string &why) override {
        return run(text, {NETF_RESOLVECTL_PATH, "revert", service}, why);
    }

private:
    static bool run(const char *text, const std::vector<std::string> &args, std::string &why) {
        std::vector<const char *> argv;
        for (const std::string &a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        if (NETF_OpenCmd(text, argv.data()) != 0) {
            why = "resolvectl failed";
            return false;
        }
        return true;
    }
};

// Reads a whole small file; nullopt when it does not exist; false on error.
bool read_small(const char *path, std::optional<std::string> &out, std::string &why) {
    out.reset();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        why = errno_text(path);
        return false;
    }
    std::string data;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = errno_text(path);
            (void)close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        data.append(chunk, static_cast<size_t>(n));
        if (data.size() > kResolvMax) {
            why = std::string(path) + ": larger than 65536 bytes";
            (void)close(fd);
            return false;
        }
    }
    (void)close(fd);
    out = std::move(data);
    return true;
}

using pelk::write_all;

// Rewrites the file in place: the resolver file may be a bind mount or a
// link into another folder, where a rename would not reach it.
bool write_in_place(const char *path, const std::string &data, std::string &why) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = errno_text(path);
        return false;
    }
    const bool ok = write_all(fd, data);
    if (!ok) {
        why = errno_text(path);
    }
    return close(fd) == 0 && ok;
}

// The backup goes next to nothing else of the host: its own folder, 0700,
// the file 0600, replaced whole by a rename.
bool write_backup(const std::string &path, const std::string &data, std::string &why) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = errno_text(folder);
        return false;
    }
    const std::string temp = path + ".new";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = errno_text(temp);
        return false;
    }
    const bool ok = write_all(fd, data) && fsync(fd) == 0;
    if (close(fd) != 0 || !ok || rename(temp.c_str(), path.c_str()) != 0) {
        why = errno_text(path);
        (void)unlink(temp.c_str());
        return false;
    }
    return true;
}

class ResolvConfBackend final : public DnsBackend {
public:
    void set_backup_path(const std::string &path) { backup_ = path; }

    bool save(const char * /*service*/, std::string &why) override {
        if (saved_) {
            return true;
        }
        std::optional<std::string> current;
        if (!read_small(NETF_RESOLV_CONF_PATH, current, why)) {
            return false;
        }
        // A file this layer wrote means an earlier run ended without its
        // restore: the original is the one in the backup.
        if (current && current->rfind(NETF_RESOLV_MARKER, 0) == 0) {
            std::optional<std::string> kept;
            if (!read_small(backup_.c_str(), kept, why)) {
                return false;
            }
            if (kept) {
                original_ = kept;
                saved_ = true;
                return true;
            }
        }
        if (current && !write_backup(backup_, *current, why)) {
            return false;
        }
        original_ = current;
        saved_ = true;
        return true;
    }

    bool set(const char *text, const char * /*service*/, const std::vector<uint32_t> &servers,
             std::string &why) override {
        std::string content = NETF_RESOLV_MARKER;
        for (uint32_t s : servers) {
            content += "nameserver " + dotted(s) + "\n";
        }
        return NETF_RunChange(
                   text, [&] { return write_in_place(NETF_RESOLV_CONF_PATH, content, why); }) == 0;
    }

    bool flush(const char * /*text*/, std::string & /*why*/) override {
        // The C library reads the file at each change; there is no cache.
        return true;
    }

    bool restore(const char *text, const char * /*service*/, std::string &why) override {
        if (!saved_) {
            return true;
        }
        const bool ok = NETF_RunChange(text, [&] {
                            if (original_) {
                                return write_in_place(NETF_RESOLV_CONF_PATH, *original_, why);
                            }
                            if (unlink(NETF_RESOLV_CONF_PATH) != 0 && errno != ENOENT) {
                                why = errno_text(NETF_RESOLV_CONF_PATH);
                                return false;
                            }
                            return true;
                        }) == 0;
        if (ok) {
            (void)unlink(backup_.c_str());
            original_.reset();
            saved_ = false;
        }
        return ok;
    }

private:
    std::string backup_ = NETF_RESOLV_BACKUP_PATH;
    bool saved_ = false;
    std::optional<std::string> original_;  // nullopt: there was no file
};

}  // namespace

DnsBackend &resolved_backend() {
    static ResolvedBackend backend;
    return backend;
}

DnsBackend &resolv_conf_backend(const std::string &backup_path) {
    static ResolvConfBackend backend;
    backend.set_backup_path(backup_path);
    return backend;
}

bool resolved_running() {
    return access(NETF_RESOLVED_SOCKET_PATH, F_OK) == 0 && access(NETF_RESOLVECTL_PATH, X_OK) == 0;
}

}  // namespace pelk::hostnet
