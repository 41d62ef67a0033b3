// Writes the good messages as the seed corpus of the informational target:
//   ike_info_seed_writer <corpus folder>
#include "platform/tests/support/seed_writer.h"
#include "sdk/ike/fuzz/info/ike_info_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

int main(int argc, char **argv) {
    pelk::ipsc::StartMemoryForTest();
    return pelk_test::WriteSeedCorpus(argc, argv, ike::info_world::kFuzzTarget,
                                      ike::info_world::SeedMessages());
}
