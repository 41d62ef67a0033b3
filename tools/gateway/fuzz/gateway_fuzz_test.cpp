// The test gateway's fuzz entries in the normal suite: seeds are the
// requests the client sends, as the gateway tests lay them out.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "tools/gateway/fuzz/gateway_fuzz.h"
#include "tools/gateway/lib/wire_format.h"
#include "tools/gateway/tests/client_requests.h"

namespace pelk::gw {
namespace {

using pelk::fuzz::Seed;
using pelk::fuzz::text_bytes;

// Seeds must match what the fuzz entries expect, or mutations start from requests that are turned
// away early. The session ids are the placeholder tokens, which auth_request swaps for the ids of
// live sessions; http_request reads them as plain cookie text.
TEST(GatewayFuzz, SeedsAreTheClientsRequests) {
    const std::string sid = fuzz::kBinarySessionToken;
    const std::string fsid = fuzz::kFormSessionToken;
    // The values fit accounts() in gateway_fuzz.cpp: 5 and 9 are alice's user and random ids, 6 is
    // bob's user id, and "123456" is alice's SMS code. "Better-2x" has 9 characters in mixed case,
    // which alice's policy takes, so that seed reaches the branch that stores a new password.
    const std::vector<Seed> requests = {
        {"login-get", text_bytes(test::login_get("alice", "Secret-1"))},
        {"login-post-sub-path", text_bytes(test::login_post("bob", "pw", "/vt1"))},
        {"logout", text_bytes(test::logout(3, 5, 9, sid))},
        {"logout-form", text_bytes(test::logout(0, 6, 0, fsid))},
        {"sms", text_bytes(test::sms(0, 5, 9, sid, "123456"))},
        {"modify-password",
         text_bytes(test::modify_password(5, 9, sid, "Secret-1", "Better-2x", "Better-2x"))},
        {"modify-password-form",
         text_bytes(test::modify_password(6, 0, fsid, "pw", "Better-2x", "Better-2x"))},
    };
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "gateway_http_request_fuzzer", requests);
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "gateway_auth_request_fuzzer", requests);

    // The entry checks that an accepted request has a trailer of 1, so the seed sets it.
    FirstConnectRequest fc;
    fc.os_type = "IOS64";
    fc.domain_name = "198.18.0.1";
    fc.trailer = 1;
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "gateway_first_connect_fuzzer",
                            {{"request", encode_first_connect_request(fc)}});

    // One seed for each of the two kinds the entry accepts; verify copies the submit packet and
    // changes just the kind and the name.
    HostIdPacket packet;
    packet.result_word = 5;
    packet.result_word_le = 5;
    packet.kind = kHostIdSubmit;
    packet.host_name = "host-name-of-16b";
    HostIdPacket verify = packet;
    verify.kind = kHostIdVerify;
    verify.host_name = "pelk";
    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "gateway_host_id_fuzzer",
        {{"submit", encode_host_id_packet(packet)}, {"verify", encode_host_id_packet(verify)}});
}

// The mutation tests call the same entries as the fuzz targets, with the corpus directory named
// after the target, so a failure here can be replayed there.
TEST(GatewayFuzz, HttpRequestMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gateway_http_request_fuzzer", &fuzz::http_request,
                              0);
}

TEST(GatewayFuzz, AuthRequestMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gateway_auth_request_fuzzer", &fuzz::auth_request,
                              0);
}

TEST(GatewayFuzz, FirstConnectMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gateway_first_connect_fuzzer",
                              &fuzz::first_connect);
}

TEST(GatewayFuzz, HostIdMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "gateway_host_id_fuzzer", &fuzz::host_id);
}

}  // namespace
}  // namespace pelk::gw
