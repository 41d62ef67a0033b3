// The login reply fuzz entries in the normal suite: seeds are the replies the
// test gateway sends, and every corpus file runs whole, cut and with bits
// flipped.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/auth/cauth_login.h"
#include "sdk/gateway/fuzz/auth/auth_fuzz.h"
#include "tools/gateway/lib/auth_service.h"
#include "tools/gateway/lib/wire_format.h"

namespace {

using pelk::fuzz::Seed;
using pelk::fuzz::text_bytes;

// Gives the fields it sets distinct or non-zero values and leaves the host identity status and the
// refusal flag at their defaults. A seed then differs from "accepted" just in what its test
// changes.
pelk::gw::LoginRecord record(int32_t result) {
    pelk::gw::LoginRecord r;
    r.result = result;
    r.vtid = 7;
    r.random_id = 9;
    r.version_ms = 0x00070001;
    r.version_ls = 0x00020003;
    r.user_id = 1001;
    r.pw_alarm_notice = 3;
    r.pw_change_allowed = 1;
    r.policy_minlen = 8;
    r.policy_maxlen = 32;
    r.session_text = "sid-1";
    return r;
}

TEST(AuthFuzz, SeedsAreTheGatewaysReplies) {
    pelk::gw::LoginRecord host_id = record(0);
    host_id.user_host_id_status = 1;
    pelk::gw::LoginRecord refused_flag = record(-11);
    refused_flag.refused = 1;
    std::vector<uint8_t> shortest = pelk::gw::encode_login_record(record(0));
    // Cuts the accepted reply to the least length, so the seed sits right on the border between a
    // reply that is too short and one that is long enough.
    shortest.resize(CAUTH_BINARY_REPLY_MIN);
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "auth_login_record_fuzzer",
                            {{"accepted", pelk::gw::encode_login_record(record(0))},
                             {"first-login", pelk::gw::encode_login_record(record(-11))},
                             {"host-identity", pelk::gw::encode_login_record(host_id)},
                             {"shortest", shortest},
                             {"refused-13", pelk::gw::encode_login_record(record(-13))},
                             {"refused-flag", pelk::gw::encode_login_record(refused_flag)}});

    pelk::gw::AccountConfig account;
    account.user = "alice";
    account.user_id = 5;
    // The variants are copies of one account with a changed reply form, so user and session text
    // stay the same. The script variant changes two switches, because the script location takes
    // the place of the header.
    pelk::gw::AccountConfig no_random = account;
    no_random.form.location_random_id = false;
    pelk::gw::AccountConfig script = account;
    script.form.location = false;
    script.form.script_location = true;
    pelk::gw::AccountConfig not_secure = account;
    not_secure.form.secure_cookie = false;
    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "auth_form_reply_fuzzer",
        {{"accepted", text_bytes(pelk::gw::form_accepted_text(account, "abc123"))},
         {"accepted-without-random-id",
          text_bytes(pelk::gw::form_accepted_text(no_random, "abc123"))},
         {"accepted-script-location", text_bytes(pelk::gw::form_accepted_text(script, "abc123"))},
         {"refused-relogin", text_bytes(pelk::gw::form_relogin_text())},
         {"refused-cookie-not-secure",
          text_bytes(pelk::gw::form_accepted_text(not_secure, "abc123"))}});
}

TEST(AuthFuzz, LoginRecordMutationsEndCleanly) {
    // The corpus is found by the fuzzer's name, the same string that check_seeds gets above;
    // renaming it means changing both places.
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "auth_login_record_fuzzer",
                              &auth_fuzz::login_record, 256);
}

TEST(AuthFuzz, FormReplyMutationsEndCleanly) {
    // Takes the default for the last argument, where the login record entry passes 256.
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "auth_form_reply_fuzzer", &auth_fuzz::form_reply);
}

}  // namespace
