// Writes the good datagram sequences as the seed corpus of the ESP socket target:
//   ipsec_task_seed_writer sdk/ipsc/fuzz/task/corpus
#include "platform/tests/support/seed_writer.h"
#include "sdk/ipsc/fuzz/task/ipsec_task_fuzz_entry.h"

int main(int argc, char **argv) {
    return pelk_test::WriteSeedCorpus(argc, argv, pelk::ipsec::task_fuzz::kTarget,
                                      pelk::ipsec::task_fuzz::good_inputs());
}
