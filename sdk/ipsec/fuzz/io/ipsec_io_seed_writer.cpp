// Writes the good packets as the seed corpus of the inbound ESP target:
//   ipsec_io_seed_writer sdk/ipsec/fuzz/io/corpus
#include "sdk/ipsec/fuzz/io/ipsec_io_fuzz_entry.h"
#include "platform/tests/support/seed_writer.h"

int main(int argc, char **argv) {
    return pelk_test::WriteSeedCorpus(argc, argv, pelk::ipsec::testing::kTarget,
                                      pelk::ipsec::testing::good_inputs());
}
