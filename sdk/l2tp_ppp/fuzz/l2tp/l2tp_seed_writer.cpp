// Regenerates the seed corpus from the golden messages:
//   l2tp_seed_writer sdk/l2tp_ppp/fuzz/l2tp/corpus
#include <cstdio>
#include <fstream>
#include <string>

#include "sdk/core/log/ddm_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/l2tp_ppp/fuzz/l2tp/l2tp_fuzz_entry.h"

namespace {

int32_t Quiet(uint32_t /*module*/, uint32_t /*level*/, const char * /*text*/) {
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    ddm_log_SetCallBack(&Quiet);
    pelk::ipsc::StartMemoryForTest();
    const std::string folder = std::string(argv[1]) + "/l2tp_ctrl_parser_fuzzer/";
    for (const auto &golden : pelk::l2tp_fuzz::GoldenMessages()) {
        std::ofstream out(folder + golden.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(golden.bytes.data()),
                  static_cast<std::streamsize>(golden.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", golden.name.c_str());
            return 1;
        }
    }
    return 0;
}
