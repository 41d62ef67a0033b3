#include "app/services/pelk_zip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace pelk::app {
namespace {

bool PlainEntryName(const std::string &name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

zip_fileinfo InfoNow() {
    zip_fileinfo info{};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    info.tmz_date.tm_sec = static_cast<uInt>(tm.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tm.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tm.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tm.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tm.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(tm.tm_year + 1900);
    return info;
}

}  // namespace

PelkZip::PelkZip() = default;

PelkZip::~PelkZip() {
    if (zip_ != nullptr) {
        zipClose(static_cast<zipFile>(zip_), nullptr);
    }
}

bool PelkZip::CreateZipFile(const std::string &path) {
    if (zip_ != nullptr) {
        zipClose(static_cast<zipFile>(zip_), nullptr);
        zip_ = nullptr;
    }
    // Remove whatever is there first, so that a link at path is replaced
    // rather than written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    zip_ = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    return zip_ != nullptr;
}

bool PelkZip::addFileToZip(const std::string &file_path, const std::string &entry_name) {
    if (zip_ == nullptr || !PlainEntryName(entry_name)) {
        return false;
    }
    const int fd = ::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    zipFile z = static_cast<zipFile>(zip_);
    const zip_fileinfo info = InfoNow();
    if (zipOpenNewFileInZip64(z, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1) != ZIP_OK) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (zipWriteInFileInZip(z, buffer.data(), static_cast<unsigned>(n)) != ZIP_OK) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return zipCloseFileInZip(z) == ZIP_OK && ok;
}

bool PelkZip::CloseZipFile() {
    if (zip_ == nullptr) {
        return false;
    }
    const int rc = zipClose(static_cast<zipFile>(zip_), nullptr);
    zip_ = nullptr;
    return rc == ZIP_OK;
}

bool PelkZip::UnzipOpenFile(const std::string &path) {
    unzFile u = unzOpen64(path.c_str());
    if (u == nullptr) {
        return false;
    }
    unzClose(u);
    return true;
}

}  // namespace pelk::app
