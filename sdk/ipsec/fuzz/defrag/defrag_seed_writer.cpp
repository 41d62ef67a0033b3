// Writes the good fragment sequences as the seed corpus of the reassembly target:
//   ipsec_defrag_seed_writer sdk/ipsec/fuzz/defrag/corpus
#include "sdk/ipsec/fuzz/defrag/defrag_fuzz_entry.h"
#include "platform/tests/support/seed_writer.h"

int main(int argc, char **argv) {
    return pelk_test::WriteSeedCorpus(argc, argv, pelk::ipsec::defrag_fuzz::kTarget,
                                      pelk::ipsec::defrag_fuzz::good_sequences());
}
