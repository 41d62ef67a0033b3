#include "app/services/log_archive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "app/services/log_data_reply.h"
#include "app/services/pelk_zip.h"
#include "extension/shared/documents.h"
#include "extension/shared/write_log.h"
#include "platform/base/unique_fd.h"
#include "platform/base/write_all.h"

namespace pelk::app {
namespace {

using ext::kLogLevelErr;
using ext::kLogLevelNotice;
using ext::kLogLevelWarn;

UniqueFd openFolderAt(int dirfd, const char *name) {
    return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder name below dirfd, made 0700 when missing; anything else of
// that name (a link, a file) is taken away first, so the folder is always
// our own. *made tells whether it was made.
UniqueFd folderAt(int dirfd, const char *name, bool *made) {
    UniqueFd fd = openFolderAt(dirfd, name);
    if (fd.valid()) {
        return fd;
    }
    if (errno != ENOENT) {
        ::unlinkat(dirfd, name, 0);
    }
    *made = ::mkdirat(dirfd, name, 0700) == 0;
    return openFolderAt(dirfd, name);
}

// The names in a folder (without "." and ".."), sorted.
std::vector<std::string> namesIn(int dirfd) {
    std::vector<std::string> names;
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return names;
    }
    DIR *dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent *e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Removes everything in a folder. A link is removed as a link; a folder is
// entered without following a link and emptied first.
void clearFolder(int dirfd, int depth = 0) {
    for (const std::string &name : namesIn(dirfd)) {
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
            continue;
        }
        if ((errno == EISDIR || errno == EPERM) && depth < 8) {
            UniqueFd sub = openFolderAt(dirfd, name.c_str());
            if (sub.valid()) {
                clearFolder(sub.get(), depth + 1);
            }
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) {
                continue;
            }
        }
        PELK_WRITE_LOG(kLogLevelWarn, "writeLogToFile could not remove an old entry : %s",
                       strerror(errno));
    }
}

void writeOneFile(int dirfd, const LogDataReplyFile &file) {
    UniqueFd fd(::openat(dirfd, file.name.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        PELK_WRITE_LOG(kLogLevelWarn, "writeLogToFile could not write a file : %s",
                       strerror(errno));
        return;
    }
    if (::fchmod(fd.get(), 0600) != 0 || !pelk::write_all(fd.get(), file.text)) {
        PELK_WRITE_LOG(kLogLevelWarn, "writeLogToFile could not write a file : %s",
                       strerror(errno));
    }
}

std::optional<std::string> documents() {
    const std::string docs = ext::application_documents_folder();
    if (docs.empty()) {
        PELK_WRITE_LOG(kLogLevelErr, "no Documents folder");
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(docs, ec);
    return docs;
}

// Archives every regular file of base/sub as archive base/name.
std::optional<std::string> compressFolder(const char *base, const char *name, const char *sub) {
    const std::optional<std::string> docs = documents();
    if (!docs) {
        return std::nullopt;
    }
    const std::string base_path = *docs + "/" + base;
    std::error_code ec;
    std::filesystem::create_directories(base_path, ec);
    const std::string archive = base_path + "/" + name;
    PelkZip zip;
    if (!zip.CreateZipFile(archive)) {
        PELK_WRITE_LOG(kLogLevelErr, "could not create %s", name);
        return std::nullopt;
    }
    const std::string folder = base_path + "/" + sub;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing folder gives an archive without entries.
    const std::vector<std::string> names =
        dir.valid() ? namesIn(dir.get()) : std::vector<std::string>{};
    for (const std::string &entry : names) {
        struct stat st {};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            PELK_WRITE_LOG(kLogLevelWarn, "%s skips an entry that is no regular file", name);
            continue;
        }
        if (!zip.addFileToZip(folder + "/" + entry, entry)) {
            PELK_WRITE_LOG(kLogLevelErr, "%s : a file could not be added", name);
            zip.CloseZipFile();
            ::unlink(archive.c_str());
            return std::nullopt;
        }
    }
    if (!zip.CloseZipFile()) {
        PELK_WRITE_LOG(kLogLevelErr, "%s could not be finished", name);
        ::unlink(archive.c_str());
        return std::nullopt;
    }
    return archive;
}

}  // namespace

bool writeLogToFile(const std::vector<ios::Data> &replies) {
    const std::optional<std::string> docs = documents();
    if (!docs) {
        return false;
    }
    UniqueFd docs_fd(::open(docs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool made = false;
    UniqueFd base =
        docs_fd.valid() ? folderAt(docs_fd.get(), kExtensionLogFolder, &made) : UniqueFd();
    UniqueFd log = base.valid() ? folderAt(base.get(), "Log", &made) : UniqueFd();
    if (made) {
        PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendProviderMessageCallBack createPath result : %d",
                       log.valid() ? 1 : 0);
    }
    if (!log.valid()) {
        PELK_WRITE_LOG(kLogLevelErr, "writeLogToFile has no folder : %s", strerror(errno));
        return false;
    }
    clearFolder(log.get());
    for (const ios::Data &reply : replies) {
        std::string why;
        const std::optional<LogDataReplyFile> file = readLogDataReply(reply, &why);
        if (!file) {
            PELK_WRITE_LOG(kLogLevelWarn, "writeLogToFile skips a reply of %zu bytes : %s",
                           reply.size(), why.c_str());
            continue;
        }
        writeOneFile(log.get(), *file);
    }
    PELK_WRITE_LOG(kLogLevelNotice, "l3vpn sendProviderMessageCallBack writeLogToFile over");
    return true;
}

std::optional<std::string> compressLogToZip() {
    return compressFolder(kExtensionLogFolder, kExtensionArchiveName, "Log");
}

std::optional<std::string> compressUILogToZip() {
    return compressFolder(kAppLogBase, kAppArchiveName, "log");
}

std::optional<ios::Data> assembleUILog(const std::optional<std::string> &uiArchive,
                                       const std::optional<std::string> &vpnArchive) {
    const std::optional<std::string> docs = documents();
    if (!docs) {
        return std::nullopt;
    }
    const std::string outer = *docs + "/" + kLogArchiveName;
    if (!uiArchive && !vpnArchive) {
        PELK_WRITE_LOG(kLogLevelErr, "%s : no inner archive to pack", kLogArchiveName);
        ::unlink(outer.c_str());
        return std::nullopt;
    }
    PelkZip zip;
    if (!zip.CreateZipFile(outer)) {
        PELK_WRITE_LOG(kLogLevelErr, "could not create %s", kLogArchiveName);
        return std::nullopt;
    }
    const bool added = (!uiArchive || zip.addFileToZip(*uiArchive, kAppArchiveName)) &&
                       (!vpnArchive || zip.addFileToZip(*vpnArchive, kExtensionArchiveName));
    if (!added) {
        PELK_WRITE_LOG(kLogLevelErr, "%s : an inner archive could not be added", kLogArchiveName);
        zip.CloseZipFile();
        ::unlink(outer.c_str());
        return std::nullopt;
    }
    if (!zip.CloseZipFile()) {
        PELK_WRITE_LOG(kLogLevelErr, "%s could not be finished", kLogArchiveName);
        ::unlink(outer.c_str());
        return std::nullopt;
    }
    std::ifstream in(outer, std::ios::binary);
    ios::Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace pelk::app
