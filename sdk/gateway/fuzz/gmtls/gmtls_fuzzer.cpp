// libFuzzer target: see gmtls_fuzz_entry.h.
//
// The test kit makes fresh certificates in every process, so a committed
// peer stream stops at the certificate check. At start the target therefore
// adds this process's own recorded exchange, which replays to the end, to
// the scratch corpus that scripts/fuzz names in PELK_FUZZ_SCRATCH (never to
// a committed corpus): the fuzzer then mutates streams that reach every
// handshake step and the protected records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/gateway/tests/gmtls/gmtls_fuzz_entry.h"

namespace {

void write_input(const std::filesystem::path &path, uint8_t role,
                 const std::vector<uint8_t> &stream) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(role));
    out.write(reinterpret_cast<const char *>(stream.data()),
              static_cast<std::streamsize>(stream.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    const char *scratch = std::getenv("PELK_FUZZ_SCRATCH");
    std::error_code ec;
    if (scratch == nullptr || !std::filesystem::is_directory(scratch, ec)) {
        return 0;
    }
    const auto &rec = pelk::gmtls::fuzz::recorded_exchange();
    const std::filesystem::path dir(scratch);
    write_input(dir / "recorded-client-role", 0, rec.server_to_client);
    write_input(dir / "recorded-server-role", 1, rec.client_to_server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)pelk::gmtls::fuzz::one_input(data, size);
    return 0;
}
