// Writes the good quick-mode replies as the seed corpus of the reply
// target:
//   ike_quick_seed_writer sdk/ike/fuzz/quick/corpus
#include "platform/tests/support/seed_writer.h"
#include "sdk/ike/fuzz/quick/ike_quick_entry.h"
#include "sdk/ipsec/base/testing/ipsc_test_env.h"

int main(int argc, char **argv) {
    pelk::ipsc::StartMemoryForTest();
    return pelk_test::WriteSeedCorpus(argc, argv, ike::kQuickFuzzTarget,
                                      ike::ike_quick_seed_messages());
}
