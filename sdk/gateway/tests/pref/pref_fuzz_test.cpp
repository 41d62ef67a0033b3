// The preference fuzz entries in the normal suite: seeds are the replies the
// test gateway sends, and every corpus file runs whole, cut and with bits
// flipped.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/fuzz/pref/pref_fuzz.h"
#include "tools/gateway/lib/wire_format.h"

namespace {

using pelk::fuzz::Seed;
using pelk::gw::FirstConnectReply;

// A reply as the test gateway's tests build it: two backup links, a
// certificate filter and a client name.
FirstConnectReply sample_reply(bool long_body, bool link_backup) {
    FirstConnectReply r;
    r.auth_type = 1;
    r.verification = 2;
    r.link_backup = link_backup ? 1 : 0;
    r.links[0] = {*pelk::gw::link_word_from_text("198.18.0.2"), 4433};
    r.links[2] = {*pelk::gw::link_word_from_text("198.19.255.1"), 443};
    r.cert_filter.start_time = "20260101000000Z";
    r.cert_filter.end_time = "20270101000000Z";
    r.cert_filter.issuers = {"CN=Issuer A", "CN=Issuer B", ""};
    r.cert_filter.reserved = 0x11223344;
    r.cert_filter.key_usage = 0xA0;
    r.long_body = long_body;
    r.client_name = "Pelk Client";
    return r;
}

TEST(PrefFuzz, SeedsAreTheGatewaysReplies) {
    std::vector<Seed> replies;
    std::vector<Seed> bodies;
    for (bool long_body : {true, false}) {
        for (bool backup : {true, false}) {
            const std::string name =
                std::string(long_body ? "long" : "short") + (backup ? "-backup" : "-no-backup");
            const FirstConnectReply r = sample_reply(long_body, backup);
            replies.push_back({name, pelk::gw::encode_first_connect_reply(r)});
            bodies.push_back({name, pelk::gw::encode_first_connect_body(r)});
        }
    }
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "pref_firstconn_reply_fuzzer", replies);
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "pref_linksel_reply_fuzzer", bodies);
}

TEST(PrefFuzz, FirstConnectReplyMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "pref_firstconn_reply_fuzzer",
                              &pref_fuzz::firstconn_reply);
}

TEST(PrefFuzz, LinkSelectionReplyMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "pref_linksel_reply_fuzzer",
                              &pref_fuzz::linksel_reply);
}

}  // namespace
