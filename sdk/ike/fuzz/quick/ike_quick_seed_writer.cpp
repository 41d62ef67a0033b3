// Writes the good quick-mode replies as the seed corpus of the reply
// target:
//   ike_quick_seed_writer sdk/ike/fuzz/quick/corpus
#include "platform/tests/support/seed_writer.h"
#include "sdk/ike/fuzz/quick/ike_quick_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

int main(int argc, char **argv) {
    pelk::ipsc::StartMemoryForTest();
    // Message ids and nonces from a fixed sequence: the corpus is the same
    // on every run.
    pelk::ipsc::SeededRandom seeded(51);
    pelk::ipsc::ScopedRandom use(&seeded);
    return pelk_test::WriteSeedCorpus(argc, argv, ike::kQuickFuzzTarget,
                                      ike::ike_quick_seed_messages());
}
