// The routing-table fuzz entry in the normal suite: seeds are tables as
// Linux lists them.
#include <gtest/gtest.h>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/fuzz/netc/route_fuzz.h"
#include "sdk/gateway/fuzz/netc/route_tables.h"

namespace {

using pelk::fuzz::text_bytes;

TEST(RouteFuzz, SeedsAreTheTablesOfLinux) {
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "route_table_fuzzer",
                            {{"ipv4-default", text_bytes(route_fuzz::kIpv4WithDefault)},
                             {"ipv6-default", text_bytes(route_fuzz::kIpv6WithDefault)},
                             {"refused-no-default", text_bytes(route_fuzz::kNoDefault)}});
}

TEST(RouteFuzz, TableMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "route_table_fuzzer", &route_fuzz::route_tables);
}

}  // namespace
