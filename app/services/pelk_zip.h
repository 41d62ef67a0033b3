// PelkZip: the app's zip archives on minizip, for the log archives of the
// fault report. An archive is created, filled file by file and closed;
// archives carry no password.
#pragma once

#include <memory>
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

    // Adds the bytes of the regular file at file_path under entry_name (a
    // plain relative name: not empty, no "..", no leading "/", no "\\").
    bool addFileToZip(const std::string &file_path, const std::string &entry_name);

    // Finishes and closes the archive; true when it was written whole.
    bool CloseZipFile();

    // true when path opens as a zip archive.
    static bool UnzipOpenFile(const std::string &path);

private:
    void *zip_ = nullptr;
};

}  // namespace pelk::app
