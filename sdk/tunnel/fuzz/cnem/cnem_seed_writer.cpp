// Writes the good streams as the seed corpus of the frame reader's target:
//   tunnel_cnem_seed_writer <corpus folder>
#include "sdk/tunnel/fuzz/cnem/cnem_fuzz_entry.h"
#include "platform/tests/support/seed_writer.h"

int main(int argc, char **argv) {
    return pelk_test::WriteSeedCorpus(argc, argv, pelk::tunnel::cnem_fuzz::kTarget,
                                      pelk::tunnel::cnem_fuzz::good_streams());
}
