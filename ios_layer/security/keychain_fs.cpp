#include "ios_layer/security/keychain_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ios_layer/security/keychain.h"
#include "platform/base/folder_rule.h"
#include "platform/bytes/byte_io.h"
#include "platform/bytes/secret_wipe.h"
#include "platform/core/pelk_state_dir.h"

namespace pelk::ios {
namespace {

void StderrWriter(const char *line) {
    std::fprintf(stderr, "keychain: %s\n", line);
}

std::atomic<KeychainLogWriter> g_log_writer{StderrWriter};

}  // namespace

void set_keychain_log_writer(KeychainLogWriter writer) {
    g_log_writer.store(writer != nullptr ? writer : StderrWriter, std::memory_order_release);
}

namespace keychain_fs {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char *kKeyFile = ".item-key";
constexpr const char *kLockFile = ".lock";
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kItemSuffix = ".item";
constexpr int kOpenRead = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Checks a folder of the store: ours, and no one else may add or replace
// files in it (which would let them plant items).
OSStatus CheckPrivateFolder(int fd, const char *what) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        log_line("%s is not a folder", what);
        return errSecNotAvailable;
    }
    if (st.st_uid != geteuid() || pelk::others_may_write(st)) {
        log_line("refusing %s: mode %03o, owner %u (group or others may write it)", what,
                 static_cast<unsigned>(st.st_mode & 0777), static_cast<unsigned>(st.st_uid));
        return errSecNotAvailable;
    }
    return errSecSuccess;
}

// Reads a whole regular file of at most max bytes.
OSStatus ReadSmallFile(int dir_fd, const char *name, size_t max, std::vector<uint8_t> *out) {
    UniqueFd fd(openat(dir_fd, name, kOpenRead));
    if (!fd.valid()) {
        return errno == ENOENT ? errSecItemNotFound : errSecIO;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return errSecDecode;
    }
    if (static_cast<uint64_t>(st.st_size) > max) {
        return errSecDecode;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd.get(), out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errSecIO;
        }
        if (n == 0) {
            // Shrunk under us: item files are only ever replaced, never
            // truncated in place, so this is damage.
            return errSecDecode;
        }
        done += static_cast<size_t>(n);
    }
    return errSecSuccess;
}

bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string Hex(const uint8_t *p, size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 0x0F]);
    }
    return s;
}

// A new file with a random name in dir_fd, mode 0600; its name in *name.
UniqueFd CreateTemp(int dir_fd, std::string *name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t r[8];
        if (RAND_bytes(r, sizeof r) != 1) {
            return UniqueFd();
        }
        *name = std::string(kTempPrefix) + Hex(r, sizeof r);
        UniqueFd fd(openat(dir_fd, name->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (fd.valid() || errno != EEXIST) {
            return fd;
        }
    }
    return UniqueFd();
}

// Writes bytes to a fresh temporary file in dir_fd and flushes it; the
// temporary name in *temp.
OSStatus WriteTemp(int dir_fd, const std::vector<uint8_t> &bytes, std::string *temp) {
    UniqueFd fd = CreateTemp(dir_fd, temp);
    if (!fd.valid()) {
        log_line("cannot create a temporary file: %s", std::strerror(errno));
        return errSecIO;
    }
    if (!WriteAll(fd.get(), bytes.data(), bytes.size()) || fsync(fd.get()) != 0) {
        log_line("cannot write a temporary file: %s", std::strerror(errno));
        unlinkat(dir_fd, temp->c_str(), 0);
        return errSecIO;
    }
    return errSecSuccess;
}

std::vector<std::string> ListNames(int dir_fd, std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> names;
    int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        return names;
    }
    DIR *dir = fdopendir(dup_fd);
    if (dir == nullptr) {
        close(dup_fd);
        return names;
    }
    rewinddir(dir);
    while (const dirent *e = readdir(dir)) {
        const std::string_view n(e->d_name);
        if (n.size() > prefix.size() + suffix.size() && n.starts_with(prefix) &&
            n.ends_with(suffix)) {
            names.emplace_back(n);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void log_line(const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_log_writer.load(std::memory_order_acquire)(line);
}

OSStatus open_root(const std::string &root, bool create, UniqueFd *out) {
    if (root.empty() || root[0] != '/') {
        log_line("no state folder for the keychain");
        return errSecNotAvailable;
    }
    if (create && !make_private_dirs(root)) {
        log_line("cannot make the keychain folder: %s", std::strerror(errno));
        return errSecNotAvailable;
    }
    UniqueFd fd(open(root.c_str(), kOpenFolder));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return errSecItemNotFound;
        }
        log_line("cannot open the keychain folder: %s", std::strerror(errno));
        return errSecNotAvailable;
    }
    OSStatus status = CheckPrivateFolder(fd.get(), "the keychain folder");
    if (status == errSecSuccess) {
        *out = std::move(fd);
    }
    return status;
}

OSStatus open_group(int root_fd, const std::string &group, bool create, UniqueFd *out) {
    if (create && mkdirat(root_fd, group.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        log_line("cannot make the folder of group %s: %s", group.c_str(), std::strerror(errno));
        return errSecIO;
    }
    UniqueFd fd(openat(root_fd, group.c_str(), kOpenFolder));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return errSecItemNotFound;
        }
        log_line("cannot open the folder of group %s: %s", group.c_str(), std::strerror(errno));
        return errSecNotAvailable;
    }
    const std::string what = "the folder of group " + group;
    OSStatus status = CheckPrivateFolder(fd.get(), what.c_str());
    if (status == errSecSuccess) {
        *out = std::move(fd);
    }
    return status;
}

OSStatus load_key(int root_fd, bool create, ItemKey *key) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<uint8_t> bytes;
        OSStatus status = ReadSmallFile(root_fd, kKeyFile, kItemKeyBytes, &bytes);
        if (status == errSecSuccess) {
            if (bytes.size() != kItemKeyBytes) {
                pelk::wipe_secret(bytes.data(), bytes.size());
                log_line("the keychain key file holds %zu bytes, not %zu", bytes.size(),
                         kItemKeyBytes);
                return errSecDecode;
            }
            *key = ItemKey(std::span<const uint8_t, kItemKeyBytes>(bytes.data(), kItemKeyBytes));
            pelk::wipe_secret(bytes.data(), bytes.size());
            return errSecSuccess;
        }
        if (status != errSecItemNotFound || !create) {
            return status;
        }
        // A new key is published whole by link(): if another process got
        // there first, link fails and its key is read on the next pass.
        bytes.resize(kItemKeyBytes);
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            return errSecIO;
        }
        std::string temp;
        status = WriteTemp(root_fd, bytes, &temp);
        pelk::wipe_secret(bytes.data(), bytes.size());
        if (status != errSecSuccess) {
            return status;
        }
        const int linked = linkat(root_fd, temp.c_str(), root_fd, kKeyFile, 0);
        const int link_errno = errno;
        unlinkat(root_fd, temp.c_str(), 0);
        if (linked != 0 && link_errno != EEXIST) {
            log_line("cannot store the keychain key: %s", std::strerror(link_errno));
            return errSecIO;
        }
        fsync(root_fd);
    }
    return errSecIO;
}

OSStatus GroupLock::lock(int group_fd) {
    fd_ =
        UniqueFd(openat(group_fd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd_.valid()) {
        log_line("cannot open a group lock: %s", std::strerror(errno));
        return errSecIO;
    }
    while (flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            log_line("cannot take a group lock: %s", std::strerror(errno));
            return errSecIO;
        }
    }
    // Temporary files exist only while a writer holds this lock: any left
    // now belong to a writer that died.
    for (const std::string &name : ListNames(group_fd, kTempPrefix, "")) {
        unlinkat(group_fd, name.c_str(), 0);
    }
    return errSecSuccess;
}

std::string item_file_name(std::string_view service, std::string_view account) {
    ByteWriter w;
    w.u32be(static_cast<uint32_t>(service.size()));
    w.bytes(service.data(), service.size());
    w.u32be(static_cast<uint32_t>(account.size()));
    w.bytes(account.data(), account.size());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(w.data().data(), w.size(), digest, &len, EVP_sha256(), nullptr);
    return Hex(digest, len) + std::string(kItemSuffix);
}

std::vector<std::string> list_items(int group_fd) {
    return ListNames(group_fd, "", kItemSuffix);
}

std::vector<std::string> list_files(int group_fd, std::string_view suffix) {
    return ListNames(group_fd, "", suffix);
}

OSStatus read_item(int group_fd, const std::string &name, const ItemKey *key,
                   const std::string &group, ItemRecord *record) {
    std::vector<uint8_t> bytes;
    OSStatus status = ReadSmallFile(group_fd, name.c_str(), kItemMaxFileBytes, &bytes);
    if (status == errSecDecode) {
        log_line("item %s in group %s is not a regular file of an item's size", name.c_str(),
                 group.c_str());
    }
    if (status != errSecSuccess) {
        return status;
    }
    if (key == nullptr) {
        log_line("item %s in group %s cannot be read: the store has no key", name.c_str(),
                 group.c_str());
        return errSecDecode;
    }
    std::string error;
    status = open_item(*key, group, bytes, record, &error);
    if (status != errSecSuccess) {
        log_line("item %s in group %s: %s", name.c_str(), group.c_str(), error.c_str());
    }
    return status;
}

OSStatus write_item(int group_fd, const std::string &name, const ItemKey &key,
                    const std::string &group, const ItemRecord &record) {
    std::vector<uint8_t> bytes;
    OSStatus status = seal_item(key, group, record, &bytes);
    if (status != errSecSuccess) {
        return status;
    }
    std::string temp;
    status = WriteTemp(group_fd, bytes, &temp);
    if (status != errSecSuccess) {
        return status;
    }
    if (renameat(group_fd, temp.c_str(), group_fd, name.c_str()) != 0) {
        log_line("cannot replace an item file: %s", std::strerror(errno));
        unlinkat(group_fd, temp.c_str(), 0);
        return errSecIO;
    }
    // The rename is durable only once the folder is flushed.
    fsync(group_fd);
    return errSecSuccess;
}

std::vector<uint64_t> list_versions(int group_fd, const std::string &item) {
    std::vector<uint64_t> numbers;
    const std::string prefix = item + ".v";
    for (const std::string &name : ListNames(group_fd, prefix, "")) {
        const std::string digits = name.substr(prefix.size());
        if (digits.size() != 20 || !std::all_of(digits.begin(), digits.end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        numbers.push_back(std::stoull(digits));
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::string version_file_name(const std::string &item, uint64_t number) {
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return item + ".v" + digits;
}

OSStatus remove_item(int group_fd, const std::string &name) {
    if (unlinkat(group_fd, name.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return errSecItemNotFound;
        }
        log_line("cannot remove an item file: %s", std::strerror(errno));
        return errSecIO;
    }
    fsync(group_fd);
    return errSecSuccess;
}

OSStatus open_for_write(const std::string &root, const std::string &group, OpenedGroup *g) {
    OSStatus status = open_root(root, true, &g->root);
    if (status == errSecSuccess) {
        status = load_key(g->root.get(), true, &g->key);
    }
    if (status == errSecSuccess) {
        g->has_key = true;
        status = open_group(g->root.get(), group, true, &g->folder);
    }
    return status;
}

OSStatus open_for_read(const std::string &root, const std::string &group, OpenedGroup *g) {
    OSStatus status = open_root(root, false, &g->root);
    if (status != errSecSuccess) {
        return status;
    }
    status = load_key(g->root.get(), false, &g->key);
    if (status != errSecSuccess && status != errSecItemNotFound) {
        return status;
    }
    g->has_key = status == errSecSuccess;
    return open_group(g->root.get(), group, false, &g->folder);
}

OSStatus remove_files(const std::string &root, const std::vector<std::string> &groups,
                      const PickFiles &pick) {
    bool any = false;
    const std::optional<OSStatus> done =
        for_each_group(root, groups, true,
                       [&](const std::string &group, OpenedGroup &g) -> std::optional<OSStatus> {
                           for (const std::string &name : pick(group, g)) {
                               const OSStatus status = remove_item(g.folder.get(), name);
                               if (status == errSecItemNotFound) {
                                   continue;
                               }
                               if (status != errSecSuccess) {
                                   return status;
                               }
                               any = true;
                           }
                           return std::nullopt;
                       });
    return done.value_or(any ? errSecSuccess : errSecItemNotFound);
}

std::optional<OSStatus> for_each_group(const std::string &root,
                                       const std::vector<std::string> &groups, bool locked,
                                       const GroupVisit &visit) {
    for (const std::string &group : groups) {
        OpenedGroup g;
        const OSStatus status = open_for_read(root, group, &g);
        if (status == errSecItemNotFound) {
            continue;
        }
        if (status != errSecSuccess) {
            return status;
        }
        GroupLock lock;
        if (locked) {
            const OSStatus held = lock.lock(g.folder.get());
            if (held != errSecSuccess) {
                return held;
            }
        }
        if (std::optional<OSStatus> done = visit(group, g)) {
            return done;
        }
    }
    return std::nullopt;
}

void wipe(std::vector<uint8_t> &value) {
    if (!value.empty()) {
        pelk::wipe_secret(value.data(), value.size());
    }
}

}  // namespace keychain_fs
}  // namespace pelk::ios
