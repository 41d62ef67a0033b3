// PelkZip: the app's zip archives on minizip, for the log archives of the
// fault report. An archive is created, filled file by file and closed.
//
// The log archives carry no password. An archive created with one has its
// entries encrypted with the zip format's traditional encryption: the only
// one the system's minizip (Debian's 1.1) writes or reads, and one that
// unzip and Python's zipfile read too. It keeps the entries from a casual
// reader only: it falls to a known-plaintext attack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelk::app {

class PelkZip {
public:
    PelkZip();
    ~PelkZip();
    PelkZip(const PelkZip &) = delete;
    PelkZip &operator=(const PelkZip &) = delete;

    // Creates a new archive at path, replacing a file there (a link at path
    // is replaced, never followed). Closes an archive still open without
    // finishing it. true when the archive is open.
    bool CreateZipFile(const std::string &path);
    // The same; the entries added until the archive is closed are encrypted
    // with password (none for an empty one). The password is kept only as
    // long as the archive is open, and wiped.
    bool CreateZipFile(const std::string &path, const std::string &password);

    // Adds the bytes of the regular file at file_path under entry_name (a
    // plain relative name: not empty, no "..", no leading "/", no "\\").
    // An encrypted entry holds the file's first bytes up to its size when it
    // was opened (a file that shrinks meanwhile fails the add).
    bool addFileToZip(const std::string &file_path, const std::string &entry_name);

    // Finishes and closes the archive; true when it was written whole.
    bool CloseZipFile();

    // true when path opens as a zip archive.
    static bool UnzipOpenFile(const std::string &path);
    // true when path opens as a zip archive and every entry reads back whole
    // with password (its checksum checked): a wrong or missing password for
    // an encrypted entry gives false. Reads at most kMaxCheckedEntries
    // entries and kMaxCheckedBytes bytes; an archive beyond them gives false.
    static bool UnzipOpenFile(const std::string &path, const std::string &password);

    static constexpr size_t kMaxCheckedEntries = 65536;
    static constexpr uint64_t kMaxCheckedBytes = 1ull << 30;

private:
    void closeArchive();
    bool addEncrypted(int fd, uint64_t size, const std::string &entry_name);

    void *zip_ = nullptr;
    std::string password_;
};

}  // namespace pelk::app
