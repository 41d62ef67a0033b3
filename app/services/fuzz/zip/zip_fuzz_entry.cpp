#include "app/services/fuzz/zip/zip_fuzz_entry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "app/services/pelk_zip.h"
#include "platform/base/write_all.h"

namespace pelk::app::fuzz {

bool zip_one_input(const uint8_t *data, size_t size) {
    // minizip reads a file: the input lives in one in memory only.
    const int fd = memfd_create("pelk-zip-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (!pelk::write_all(fd, data, size)) {
        close(fd);
        return false;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const bool opened = PelkZip::UnzipOpenFile(path, std::string(kZipFuzzPassword));
    close(fd);
    return opened;
}

}  // namespace pelk::app::fuzz
