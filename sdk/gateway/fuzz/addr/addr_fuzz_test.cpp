// The address fuzz entry in the normal suite: seeds are the address forms
// the address tests use.
#include <gtest/gtest.h>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/fuzz/addr/addr_fuzz.h"

namespace {

using pelk::fuzz::text_bytes;

// The names starting with "refused" mark texts the parsers should turn down: one lacks a port, the
// other carries CR LF inside.
TEST(AddrFuzz, SeedsAreTheAddressForms) {
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "addr_text_fuzzer",
                            {{"dotted", text_bytes("10.1.1.1:443")},
                             {"name", text_bytes("gw.example:8443")},
                             {"sub-path", text_bytes("H/portal:443")},
                             {"extra-tokens", text_bytes("::a::b:c")},
                             {"port-with-path", text_bytes("h:443/x")},
                             {"refused-no-port", text_bytes("10.1.1.1")},
                             {"refused-control", text_bytes("gw.example:443\r\nX: 1")}});
}

TEST(AddrFuzz, AddressTextMutationsEndCleanly) {
    // The corpus name is the one the seed test uses. The conditions checked inside address_text
    // serve as the assertions of this test.
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "addr_text_fuzzer", &addr_fuzz::address_text);
}

}  // namespace
