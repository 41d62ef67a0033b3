// Writes the good routing dumps as the seed corpus:
//   tunnel_hostnet_seed_writer <corpus folder>
// gives <corpus folder>/tunnel_hostnet_rtdump_fuzzer/<seed name>.
#include "sdk/tunnel/fuzz/hostnet/hostnet_fuzz_entry.h"
#include "platform/tests/support/seed_writer.h"

int main(int argc, char **argv) {
    return pelk_test::WriteSeedCorpus(argc, argv, pelk::tunnel::hostnet_fuzz::kRtdumpTarget,
                                      pelk::tunnel::hostnet_fuzz::good_dumps());
}
