// Writes the good inputs as the seed corpus of the main screen's target:
//   app_main_screen_seed_writer app/screens/connection/fuzz/corpus
#include "app/screens/connection/fuzz/main_screen_fuzz_entry.h"
#include "platform/tests/support/seed_writer.h"

int main(int argc, char **argv) {
    return pelk_test::WriteSeedCorpus(argc, argv, pelk::app::main_screen_fuzz::kTarget,
                                      pelk::app::main_screen_fuzz::good_inputs());
}
