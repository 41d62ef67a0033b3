#include "app/services/pelk_zip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "app/services/zip_crypto.h"
#include "platform/bytes/secret_wipe.h"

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

constexpr size_t kReadChunk = 64 * 1024;
// "Made by" Unix, format version 2.0; flag bit 0: the entry is encrypted.
constexpr uLong kVersionMadeBy = (3u << 8) | 20u;
constexpr uLong kFlagEncrypted = 1;

// Reads up to n bytes at offset; the count read, or -1.
ssize_t ReadAt(int fd, char *buffer, size_t n, uint64_t offset) {
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;
    }
}

// Calls take(chunk, length) for each chunk of the file's first size bytes;
// false when the file ends early or a read or take fails.
template <typename Take>
bool ForEachChunk(int fd, uint64_t size, std::vector<char> &buffer, Take take) {
    for (uint64_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
        const ssize_t got = ReadAt(fd, buffer.data(), want, done);
        if (got <= 0 || !take(buffer.data(), static_cast<size_t>(got))) {
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// Reads the current entry to its end; false on a read error (a wrong
// password shows as one, or as a checksum error at the close) or when the
// budget of bytes runs out.
bool ReadEntryWhole(unzFile u, std::vector<char> &buffer, uint64_t *budget) {
    for (;;) {
        const int got = unzReadCurrentFile(u, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (static_cast<uint64_t>(got) > *budget) {
            return false;
        }
        *budget -= static_cast<uint64_t>(got);
    }
}

}  // namespace

PelkZip::PelkZip() = default;

PelkZip::~PelkZip() {
    closeArchive();
}

void PelkZip::closeArchive() {
    if (zip_ != nullptr) {
        zipClose(static_cast<zipFile>(zip_), nullptr);
        zip_ = nullptr;
    }
    if (!password_.empty()) {
        pelk::wipe_secret(password_.data(), password_.size());
        password_.clear();
    }
}

bool PelkZip::CreateZipFile(const std::string &path, const std::string &password) {
    if (!CreateZipFile(path)) {
        return false;
    }
    password_ = password;
    return true;
}

bool PelkZip::CreateZipFile(const std::string &path) {
    closeArchive();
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
    if (!password_.empty()) {
        const bool ok = addEncrypted(fd, static_cast<uint64_t>(st.st_size), entry_name);
        ::close(fd);
        return ok;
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

// The entry is deflated here and encrypted with the format's traditional
// encryption, then handed to minizip as raw data with the encryption flag
// (see zip_crypto.h for why minizip does not encrypt it). The header's check
// byte is the top byte of the entry's CRC, needed before the first byte is
// written: one pass sums the file, a second one writes the same bytes.
bool PelkZip::addEncrypted(int fd, uint64_t size, const std::string &entry_name) {
    std::vector<char> buffer(kReadChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    if (!ForEachChunk(fd, size, buffer, [&](const char *p, size_t n) {
            crc = crc32(crc, reinterpret_cast<const Bytef *>(p), static_cast<uInt>(n));
            return true;
        })) {
        return false;
    }
    zipcrypto::Keys keys(password_);
    std::array<uint8_t, zipcrypto::kHeaderBytes> header{};
    if (!zipcrypto::make_header(keys, static_cast<uint8_t>(crc >> 24), &header)) {
        return false;
    }
    zipFile z = static_cast<zipFile>(zip_);
    const zip_fileinfo info = InfoNow();
    if (zipOpenNewFileInZip4_64(z, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, kFlagEncrypted,
                                1) != ZIP_OK) {
        return false;
    }
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        zipCloseFileInZipRaw64(z, 0, 0);
        return false;
    }
    std::vector<uint8_t> out(kReadChunk);
    // Deflates what stream holds (to the end with Z_FINISH), encrypts it and
    // writes it.
    auto pump = [&](int flush) {
        int rc = Z_OK;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&stream, flush);
            if (rc == Z_STREAM_ERROR) {
                return false;
            }
            const size_t have = out.size() - stream.avail_out;
            keys.encrypt(out.data(), have);
            if (have > 0 &&
                zipWriteInFileInZip(z, out.data(), static_cast<unsigned>(have)) != ZIP_OK) {
                return false;
            }
        } while (stream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return true;
    };
    bool ok = zipWriteInFileInZip(z, header.data(), static_cast<unsigned>(header.size())) == ZIP_OK;
    uLong written_crc = crc32(0L, Z_NULL, 0);
    ok = ok && ForEachChunk(fd, size, buffer, [&](const char *p, size_t n) {
             written_crc =
                 crc32(written_crc, reinterpret_cast<const Bytef *>(p), static_cast<uInt>(n));
             stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
             stream.avail_in = static_cast<uInt>(n);
             return pump(Z_NO_FLUSH);
         });
    ok = ok && pump(Z_FINISH);
    deflateEnd(&stream);
    // A file rewritten between the passes would leave a check byte that no
    // longer fits: such an entry is refused rather than kept unreadable.
    ok = ok && written_crc == crc;
    return zipCloseFileInZipRaw64(z, ok ? size : 0, crc) == ZIP_OK && ok;
}

bool PelkZip::CloseZipFile() {
    if (zip_ == nullptr) {
        return false;
    }
    const int rc = zipClose(static_cast<zipFile>(zip_), nullptr);
    zip_ = nullptr;
    closeArchive();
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

namespace {

// Reads an encrypted entry raw, decrypts it with password, inflates it and
// checks its CRC against the directory's. Only stored and deflated entries
// are read.
bool ReadEncryptedEntry(unzFile u, const unz_file_info64 &info, const std::string &password,
                        std::vector<char> &buffer, uint64_t *budget) {
    int method = 0;
    int level = 0;
    if (password.empty() ||
        (info.compression_method != 0 && info.compression_method != Z_DEFLATED) ||
        unzOpenCurrentFile2(u, &method, &level, 1) != UNZ_OK) {
        return false;
    }
    zipcrypto::Keys keys(password);
    std::array<uint8_t, zipcrypto::kHeaderBytes> header{};
    // With a data descriptor (flag bit 3) the check byte is the top byte of
    // the modification time instead of the CRC's.
    const uint8_t check = (info.flag & 8) != 0 ? static_cast<uint8_t>((info.dosDate >> 8) & 0xff)
                                               : static_cast<uint8_t>(info.crc >> 24);
    if (unzReadCurrentFile(u, header.data(), static_cast<unsigned>(header.size())) !=
            static_cast<int>(header.size()) ||
        !zipcrypto::check_header(keys, header, check)) {
        return false;
    }
    z_stream stream{};
    const bool deflated = info.compression_method == Z_DEFLATED;
    if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    std::vector<uint8_t> out(kReadChunk);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t total = 0;
    bool ok = true;
    bool ended = !deflated;
    for (;;) {
        const int got = unzReadCurrentFile(u, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        auto *bytes = reinterpret_cast<uint8_t *>(buffer.data());
        keys.decrypt(bytes, static_cast<size_t>(got));
        auto take = [&](const uint8_t *p, size_t n) {
            total += n;
            if (n > *budget) {
                return false;
            }
            *budget -= n;
            crc = crc32(crc, p, static_cast<uInt>(n));
            return true;
        };
        if (!deflated) {
            ok = take(bytes, static_cast<size_t>(got));
        } else {
            stream.next_in = bytes;
            stream.avail_in = static_cast<uInt>(got);
            while (ok && stream.avail_in > 0 && !ended) {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                const int rc = inflate(&stream, Z_NO_FLUSH);
                ok = (rc == Z_OK || rc == Z_STREAM_END) &&
                     take(out.data(), out.size() - stream.avail_out);
                ended = rc == Z_STREAM_END;
            }
            // Bytes after the end of the stream belong to no entry.
            ok = ok && stream.avail_in == 0;
        }
        if (!ok) {
            break;
        }
    }
    if (deflated) {
        inflateEnd(&stream);
    }
    return ok && ended && total == info.uncompressed_size && crc == info.crc;
}

}  // namespace

bool PelkZip::UnzipOpenFile(const std::string &path, const std::string &password) {
    unzFile u = unzOpen64(path.c_str());
    if (u == nullptr) {
        return false;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(u, &global) != UNZ_OK) {
        unzClose(u);
        return false;
    }
    if (global.number_entry == 0) {
        unzClose(u);
        return true;  // an archive without entries: nothing to read
    }
    std::vector<char> buffer(kReadChunk);
    uint64_t budget = kMaxCheckedBytes;
    size_t entries = 0;
    bool ok = true;
    for (int rc = unzGoToFirstFile(u); ok && rc != UNZ_END_OF_LIST_OF_FILE;
         rc = unzGoToNextFile(u)) {
        unz_file_info64 info{};
        if (rc != UNZ_OK || ++entries > kMaxCheckedEntries ||
            unzGetCurrentFileInfo64(u, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            ok = false;
            break;
        }
        if ((info.flag & 1) != 0) {
            ok = ReadEncryptedEntry(u, info, password, buffer, &budget);
            unzCloseCurrentFile(u);
            continue;
        }
        if (unzOpenCurrentFile(u) != UNZ_OK) {
            ok = false;
            break;
        }
        ok = ReadEntryWhole(u, buffer, &budget);
        // The close checks the entry's CRC once it was read to its end.
        ok = unzCloseCurrentFile(u) == UNZ_OK && ok;
    }
    unzClose(u);
    return ok;
}

}  // namespace pelk::app
