// The follow-up reply fuzz entries in the normal suite: seeds are what the
// test gateway answers to a password change and to host identity packets.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/fuzz/authflow/authflow_fuzz.h"
#include "tools/gateway/lib/auth_service.h"
#include "tools/gateway/lib/http_request.h"
#include "tools/gateway/lib/wire_format.h"
#include "tools/gateway/tests/client_requests.h"

namespace {

namespace gw = pelk::gw;
using pelk::fuzz::Seed;

// One request through the test gateway's authentication side.
std::vector<uint8_t> answer(gw::AuthService &auth, const std::string &text) {
    gw::HttpRequest req;
    size_t consumed = 0;
    std::string error;
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(text.data()),
                                         text.size());
    EXPECT_EQ(gw::parse_http_request(bytes, req, consumed, error), gw::HttpParse::kComplete)
        << error;
    gw::RequestRecord record;
    auto kind = auth.classify(req, record);
    EXPECT_TRUE(kind.has_value());
    // A missing kind or reply is recorded as a failure and gives an empty vector; the two
    // conditions keep the empty optionals from being read.
    auto reply = kind ? auth.handle_http(*kind, req, nullptr, record) : std::nullopt;
    EXPECT_TRUE(reply.has_value()) << record.reason;
    return reply ? reply->bytes : std::vector<uint8_t>{};
}

// The password change replies of a binary login: changed, and refused by
// the policy (which the reply carries).
std::vector<Seed> password_change_replies() {
    gw::Config config;
    gw::AccountConfig a;
    a.user = "alice";
    a.password = "Secret-1";
    a.user_id = 1001;
    a.random_id = 9;
    // The first value is the minimum length, which the three characters of "Ab1" miss.
    a.policy = {8, 32, 1, 1};
    config.accounts.push_back(a);
    // One service answers the login and the changes, because it holds the session and the current
    // password between them.
    gw::AuthService auth(config);
    const auto login = answer(auth, gw::test::login_get("alice", "Secret-1"));
    // The session text's offset counts from behind the first four bytes of the reply, hence the
    // added 4.
    EXPECT_GT(login.size(), 4 + gw::kSessionTextOffset);
    const std::string sid(reinterpret_cast<const char *>(login.data()) + 4 +
                          gw::kSessionTextOffset);
    auto change = [&](const std::string &old_pw, const std::string &new_pw) {
        return answer(auth, gw::test::modify_password(1001, 9, sid, old_pw, new_pw, new_pw));
    };
    std::vector<Seed> seeds;
    // The order matters: both refusals leave Secret-1 in force, and the accepted change comes last
    // because Secret-1 is no longer the old password after it.
    seeds.push_back({"refused-too-short", change("Secret-1", "Ab1")});
    seeds.push_back({"refused-old-wrong", change("wrong", "Better-pass2")});
    seeds.push_back({"changed", change("Secret-1", "Better-pass2")});
    return seeds;
}

// The replies are built anew on each run by the gateway's own code, so a change of its wire format
// reaches the seeds handed to check_seeds. The last row is an accepting 205 whose marks are wrong.
TEST(AuthflowFuzz, SeedsAreTheGatewaysReplies) {
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "authflow_mpwd_reply_fuzzer",
                            password_change_replies());
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "authflow_hostid_reply_fuzzer",
                            {{"verify-next", gw::encode_host_id_answer(203, 0)},
                             {"submit-next", gw::encode_host_id_answer(204, 0)},
                             {"accepted", gw::encode_host_id_answer(205, 0)},
                             {"refused-rejected", gw::encode_host_id_answer(209, 0)},
                             {"refused-wrong-marks", gw::encode_host_id_answer(205, 0, true)}});
}

// The fuzzer name must equal the one used in the seed check above, since it picks the corpus the
// mutations start from.
TEST(AuthflowFuzz, PasswordChangeReplyMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "authflow_mpwd_reply_fuzzer",
                              &authflow_fuzz::mpwd_reply);
}

// Name and entry function belong together: this corpus holds host identity answers, which only
// hostid_reply is given.
TEST(AuthflowFuzz, HostIdentityAnswerMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "authflow_hostid_reply_fuzzer",
                              &authflow_fuzz::hostid_reply);
}

}  // namespace
