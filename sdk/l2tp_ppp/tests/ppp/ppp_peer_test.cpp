// Against a real LNS: PPP runs inside the L2TP session, which the connection
// controller's end-to-end suite brings up. Until then these cases name what
// they will check and skip.
#include <gtest/gtest.h>

namespace {

constexpr const char *kReason =
    "needs an L2TP session to the LNS and the controller's wiring; covered by the controller's "
    "end-to-end suite";

TEST(PppPeer, ChapBringUpOpensIpcpWithTheRadiusAddressAndTheLnsDnsServers) {
    GTEST_SKIP() << kReason;
}

TEST(PppPeer, PapBringUpOpensIpcpWithTheRadiusAddressAndTheLnsDnsServers) {
    GTEST_SKIP() << kReason;
}

TEST(PppPeer, WrongPasswordReportsOnlyAuthenticationFailure) {
    GTEST_SKIP() << kReason;
}

}  // namespace
