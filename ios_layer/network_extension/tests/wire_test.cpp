// Frames between the app, the service and the extension: what a frame
// carries survives the trip whole and in pieces, every kind of damage is
// refused with its reason and leaves the reader refusing, and damaged copies
// of the seed corpus never crash the reader or come out different when read
// in pieces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"
#include "ios_layer/network_extension/wire.h"
#include "platform/bytes/byte_io.h"

namespace pelk::ios::ne {
namespace {

// Writes a frame by hand instead of through encode_frame, so that a test can state lengths that do
// not match the content. The order is length, type, id, body length, body, payload, with the
// numbers big-endian. A length left out is computed from the real sizes; one that is given is
// written as it is, while the bytes that follow stay the same.
std::vector<uint8_t> raw_frame(uint8_t type, uint32_t id, const std::string &json,
                               const std::vector<uint8_t> &payload = {},
                               std::optional<uint32_t> length = std::nullopt,
                               std::optional<uint32_t> json_length = std::nullopt) {
    ByteWriter w;
    w.u32be(
        length.value_or(static_cast<uint32_t>(kFrameHeaderSize + json.size() + payload.size())));
    w.u8(type);
    w.u32be(id);
    w.u32be(json_length.value_or(static_cast<uint32_t>(json.size())));
    w.bytes(json.data(), json.size());
    w.bytes(payload.data(), payload.size());
    return w.take();
}

// Feeds bytes to one reader in pieces and collects the frames that come out. The piece size must
// be above zero, or the loop would not advance. The last status tells whether the reader was
// waiting for more or had broken; for empty input it is kNeedMore.
std::vector<Frame> read_all(const std::vector<uint8_t> &bytes, size_t piece,
                            FrameReader::Status *last = nullptr, std::string *why = nullptr) {
    FrameReader reader;
    std::vector<Frame> out;
    FrameReader::Status st = FrameReader::Status::kNeedMore;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece may be shorter: 11 bytes in pieces of 5 go in as 5, 5 and 1.
        reader.append(bytes.data() + at, std::min(piece, bytes.size() - at));
        Frame f;
        // One piece can complete several frames, so the reader is asked until it has no more.
        // Asking once per piece would leave frames behind when the whole stream arrives at once.
        while ((st = reader.next(f, why)) == FrameReader::Status::kFrame) {
            out.push_back(std::move(f));
        }
        // Feeding stops at the first break, so the status and the reason are those of the damage
        // itself.
        if (st == FrameReader::Status::kMalformed) {
            break;
        }
    }
    if (last != nullptr) {
        *last = st;
    }
    return out;
}

TEST(Wire, FramesCarryTypeIdBodyAndPayloadWholeAndInPieces) {
    // The first frame has neither a body nor a payload set, the second has both, and the third
    // leaves its id at the default. Joined in one stream, they also show that each frame ends
    // where the next begins.
    std::vector<Frame> frames(3);
    frames[0].type = MessageType::kHello;
    frames[0].id = 1;
    frames[1].type = MessageType::kSendMessage;
    // An id near the top of the 32-bit range shows that the high bits travel too and are not taken
    // for a sign.
    frames[1].id = 0xfffffffe;
    frames[1].body = {{"identifier", "X"}, {"wantsReply", true}, {"nested", {{"a", {1, 2}}}}};
    // The payload holds a zero, 0xff and the codes of both braces, so the reader must find the end
    // of the body by its length and not by searching for a brace.
    frames[1].payload = {0x00, 0xff, 0x7b, 0x7d};
    frames[2].type = MessageType::kStatusChanged;
    // One character of three UTF-8 bytes, which the pass in single bytes splits between reads.
    frames[2].body = {{"text", "\xe4\xb8\xad"}};
    std::vector<uint8_t> stream;
    for (const Frame &f : frames) {
        const std::optional<std::vector<uint8_t>> bytes = encode_frame(f);
        ASSERT_TRUE(bytes);
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    // The stream goes in whole, byte by byte, and in pieces of 5 and 64 that take no account of
    // where frames end.
    for (size_t piece : {stream.size(), size_t{1}, size_t{5}, size_t{64}}) {
        FrameReader::Status last;
        const std::vector<Frame> got = read_all(stream, piece, &last);
        ASSERT_EQ(got.size(), frames.size()) << "pieces of " << piece;
        // After the last frame the reader is simply waiting: nothing left over was taken for
        // damage.
        EXPECT_EQ(last, FrameReader::Status::kNeedMore);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, frames[i].type) << i;
            EXPECT_EQ(got[i].id, frames[i].id) << i;
            EXPECT_EQ(got[i].body, frames[i].body) << i;
            EXPECT_EQ(got[i].payload, frames[i].payload) << i;
        }
    }
}

TEST(Wire, DamagedFramesAreRefusedWithTheirReason) {
    const uint8_t hello = static_cast<uint8_t>(MessageType::kHello);
    // Forty arrays within an object make 41 levels. The brackets are balanced, so the text is
    // valid JSON and only its depth can be the reason for refusal.
    std::string deep(40, '[');
    deep = "{\"a\":" + deep + std::string(40, ']') + "}";
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    // Each case damages one thing in an otherwise whole frame. The body "{}" has 2 bytes: a stated
    // length of 1 is too short for an object, and 3 reaches past the frame, hence "body length 3 >
    // 2". The reasons are fragments of the reader's text, so a change of its wording must be
    // carried over here.
    const std::vector<Case> cases = {
        {"length below the header", raw_frame(hello, 1, "{}", {}, 10), "frame length 10"},
        {"length above the limit", raw_frame(hello, 1, "{}", {}, kMaxFrameSize + 1),
         "frame length"},
        {"unknown type", raw_frame(200, 1, "{}"), "unknown message type 200"},
        {"type zero", raw_frame(0, 1, "{}"), "unknown message type 0"},
        {"body shorter than {}", raw_frame(hello, 1, "{}", {}, std::nullopt, 1), "body length 1"},
        {"body past the frame", raw_frame(hello, 1, "{}", {}, std::nullopt, 3),
         "body length 3 > 2"},
        {"body above its limit", raw_frame(hello, 1, "{}", {}, std::nullopt, kMaxJsonBody + 1),
         "body length"},
        {"body an array", raw_frame(hello, 1, "[1]"), "not a JSON object"},
        {"body not JSON", raw_frame(hello, 1, "{x}"), "not JSON"},
        {"body nested too deep", raw_frame(hello, 1, deep), "nested deeper"},
    };
    for (const Case &c : cases) {
        FrameReader::Status last;
        std::string why;
        const std::vector<Frame> got = read_all(c.bytes, c.bytes.size(), &last, &why);
        EXPECT_TRUE(got.empty()) << c.name;
        EXPECT_EQ(last, FrameReader::Status::kMalformed) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

// Once a length or a type cannot be trusted, the reader no longer knows where the next frame
// begins, so it has to refuse whatever follows.
TEST(Wire, AReaderThatBrokeStaysBrokenAndHoldsNothing) {
    FrameReader reader;
    const std::vector<uint8_t> bad = raw_frame(99, 1, "{}");
    reader.append(bad);
    Frame f;
    ASSERT_EQ(reader.next(f), FrameReader::Status::kMalformed);
    // The refused bytes are let go as well, so a broken connection does not keep its buffer.
    EXPECT_EQ(reader.buffered(), 0u);
    // A frame that would be read on a fresh reader is refused on this one.
    const std::vector<uint8_t> good = encode_frame(Frame{}).value();
    reader.append(good);
    EXPECT_EQ(reader.next(f), FrameReader::Status::kMalformed);
}

TEST(Wire, ATruncatedFrameWaitsForTheRest) {
    Frame frame;
    frame.type = MessageType::kAppMessage;
    frame.payload.assign(1000, 0x41);
    const std::vector<uint8_t> bytes = encode_frame(frame).value();
    // Every proper prefix is tried, from no bytes to all but the last. Each gets its own reader,
    // so that no bytes of an earlier cut are still buffered.
    for (size_t len = 0; len < bytes.size(); ++len) {
        FrameReader reader;
        reader.append(bytes.data(), len);
        Frame f;
        ASSERT_EQ(reader.next(f), FrameReader::Status::kNeedMore) << len;
    }
}

TEST(Wire, FramesPastTheirLimitsAreNotBuilt) {
    Frame big;
    // The payload alone reaches the limit, so the header and the body push the frame past it.
    big.payload.assign(kMaxFrameSize, 0);
    EXPECT_FALSE(encode_frame(big));
    Frame array_body;
    array_body.body = Json::array();
    EXPECT_FALSE(encode_frame(array_body));
    Frame bad_text;
    // Neither byte can occur in UTF-8. The explicit length of 2 sets the size of the string
    // without a search for its end.
    bad_text.body = {{"s", std::string("\xff\xfe", 2)}};
    // Text that is not UTF-8 is repaired, never a failure.
    const std::optional<std::vector<uint8_t>> bytes = encode_frame(bad_text);
    ASSERT_TRUE(bytes);
    // The repaired text must also pass the reader, not just the encoder.
    EXPECT_EQ(read_all(*bytes, bytes->size()).size(), 1u);
}

TEST(Wire, ErrorsReadBackByKindAndWithinBounds) {
    struct Case {
        const char *name;
        Json body;
        std::optional<NEError> expected;
    };
    // An error member that is no object counts as no error, while an empty object is an error with
    // default fields. 1 << 40 does not fit 32 bits and would be cut to 0; the code becomes 6
    // instead. The text "5" is not converted to a number and gives 6 too.
    const std::vector<Case> cases = {
        {"none", Json::object(), std::nullopt},
        {"not an object", {{"error", "text"}}, std::nullopt},
        {"whole",
         {{"error", {{"domain", "NEVPNErrorDomain"}, {"code", 2}, {"description", "off"}}}},
         NEError::vpn(NEVPNError::kConfigurationDisabled, "off")},
        {"no fields",
         {{"error", Json::object()}},
         NEError::vpn(NEVPNError::kConfigurationUnknown, "")},
        {"code too large",
         {{"error", {{"domain", "D"}, {"code", 1ll << 40}}}},
         NEError{"D", 6, ""}},
        {"code of another kind",
         {{"error", {{"domain", "D"}, {"code", "5"}}}},
         NEError{"D", 6, ""}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_from_json(c.body), c.expected) << c.name;
    }
    // A description of 5000 characters is cut to 1024, so a peer cannot make the error text as
    // long as it likes.
    const Json long_text = {{"error", {{"description", std::string(5000, 'x')}}}};
    EXPECT_EQ(error_from_json(long_text)->localized_description.size(), 1024u);
    // What error_to_json writes must read back as an equal error, with domain, code and
    // description intact.
    const NEError e = NEError::tunnel(NETunnelProviderError::kNetworkSettingsFailed, "why");
    EXPECT_EQ(error_from_json({{"error", error_to_json(e)}}), e);
}

// A member of another kind reads as absent and is never converted: 5 is not true, and 1.5 is not
// rounded to an integer.
TEST(Wire, MembersAreReadByKind) {
    const Json j = {{"s", "text"}, {"n", 5},   {"u", 18446744073709551615ull},
                    {"b", true},   {"a", {1}}, {"o", Json::object()},
                    {"f", 1.5}};
    EXPECT_EQ(*json_string(j, "s"), "text");
    EXPECT_EQ(json_string(j, "n"), nullptr);
    EXPECT_EQ(json_integer(j, "n"), 5);
    // This is the largest unsigned 64-bit value. It does not fit a signed one and must not come
    // back as -1.
    EXPECT_EQ(json_integer(j, "u"), std::nullopt);
    EXPECT_EQ(json_integer(j, "f"), std::nullopt);
    EXPECT_EQ(json_integer(j, "s"), std::nullopt);
    EXPECT_EQ(json_bool(j, "b"), true);
    EXPECT_EQ(json_bool(j, "n"), std::nullopt);
    EXPECT_NE(json_array(j, "a"), nullptr);
    EXPECT_EQ(json_array(j, "o"), nullptr);
    EXPECT_NE(json_object(j, "o"), nullptr);
    EXPECT_EQ(json_object(j, "missing"), nullptr);
    // Asking something that is no object for a member gives null as well, so callers need not
    // check the kind first.
    EXPECT_EQ(json_string(Json::array(), "s"), nullptr);
}

// Reads each file in the target's corpus directory with its name. The order is whatever the
// directory gives, so callers look seeds up by name and not by position.
std::vector<std::pair<std::string, std::vector<uint8_t>>> corpus(const char *target) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (const auto &entry :
         std::filesystem::directory_iterator(std::string(PELK_NE_CORPUS_DIR) + "/" + target)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(entry.path().filename().string(),
                         std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    }
    return out;
}

using Seeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The committed corpus of target holds exactly the seeds the tests build.
void expect_corpus_is(const char *target, const Seeds &built) {
    const Seeds stored = corpus(target);
    // The count finds stored files that no test builds, and the loop below finds built seeds that
    // are missing or differ. Both are needed for the two sets to be the same.
    EXPECT_EQ(stored.size(), built.size()) << target;
    for (const auto &[name, bytes] : built) {
        bool found = false;
        for (const auto &[stored_name, stored_bytes] : stored) {
            found = found || (stored_name == name && stored_bytes == bytes);
        }
        EXPECT_TRUE(found) << target << "/" << name
                           << " differs from the corpus: run ios_ne_seed_writer";
    }
}

TEST(WireMutation, TheCommittedCorpusIsWhatTheTestsBuild) {
    expect_corpus_is("ios_ne_frame_fuzzer", fuzz::frame_seeds());
}

// A cut seed is only incomplete, so it must not be called malformed. A flipped bit may make it so,
// and there the one demand is that reading whole and in pieces agree.
TEST(WireMutation, SeedsReadWholeAndDamagedSeedsNeverMisread) {
    for (const auto &[name, bytes] : corpus("ios_ne_frame_fuzzer")) {
        const fuzz::FrameOutcome whole = fuzz::frame_input(bytes.data(), bytes.size());
        EXPECT_FALSE(whole.malformed) << name;
        EXPECT_GE(whole.frames, 1u) << name;
        EXPECT_TRUE(whole.consistent) << name;
        for (size_t len = 0; len < bytes.size(); ++len) {
            const fuzz::FrameOutcome cut = fuzz::frame_input(bytes.data(), len);
            EXPECT_TRUE(cut.consistent) << name << " cut to " << len;
            EXPECT_FALSE(cut.malformed) << name << " cut to " << len;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> flipped = bytes;
                flipped[i] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_TRUE(fuzz::frame_input(flipped.data(), flipped.size()).consistent)
                    << name << " byte " << i << " bit " << bit;
            }
        }
    }
}

// A damaged seed may be refused or accepted, so acceptance is asked only of whole seeds; the round
// trip must hold for both.
TEST(SettingsMutation, SeedsAreAcceptedAndDamagedSeedsRoundTrip) {
    expect_corpus_is("ios_ne_settings_fuzzer", fuzz::settings_seeds());
    const Seeds stored = corpus("ios_ne_settings_fuzzer");
    for (const auto &[name, bytes] : stored) {
        const fuzz::SettingsOutcome whole = fuzz::settings_input(bytes.data(), bytes.size());
        EXPECT_TRUE(whole.accepted) << name;
        EXPECT_TRUE(whole.round_trip) << name;
        for (size_t len = 0; len < bytes.size(); ++len) {
            EXPECT_TRUE(fuzz::settings_input(bytes.data(), len).round_trip)
                << name << " cut to " << len;
        }
        for (size_t i = 0; i < bytes.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> flipped = bytes;
                flipped[i] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_TRUE(fuzz::settings_input(flipped.data(), flipped.size()).round_trip)
                    << name << " byte " << i << " bit " << bit;
            }
        }
    }
}

TEST(StoreMutation, SeedsHoldTheirPromiseAndSoDoDamagedSeeds) {
    expect_corpus_is("ios_ne_store_fuzzer", fuzz::store_seeds());
    const Seeds stored = corpus("ios_ne_store_fuzzer");
    for (const auto &[name, bytes] : stored) {
        const fuzz::StoreOutcome whole = fuzz::store_input(bytes.data(), bytes.size());
        EXPECT_TRUE(whole.consistent) << name;
        // Each store seed is read, store or app; the nested save alone is
        // refused.
        EXPECT_EQ(whole.accepted == 0, name == "save_nested.bin") << name;
        // The seed cut at every length, and every fourth byte damaged in
        // one bit (each input syncs files: the fuzz target covers more).
        for (size_t i = 1; i < bytes.size(); ++i) {
            EXPECT_TRUE(fuzz::store_input(bytes.data(), i).consistent) << name << " cut to " << i;
            // Flips fall on bytes 1, 5, 9 and so on. The bit follows from the index as well, so
            // byte 1 has bit 1 flipped, byte 5 bit 5 and byte 9 bit 1 again.
            if (i % 4 != 1) {
                continue;
            }
            std::vector<uint8_t> flipped = bytes;
            flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
            EXPECT_TRUE(fuzz::store_input(flipped.data(), flipped.size()).consistent)
                << name << " byte " << i;
        }
    }
}

TEST(ServiceMutation, SeedsAreAnsweredInOrderAndSoAreDamagedSeeds) {
    expect_corpus_is("ios_ne_service_fuzzer", fuzz::service_seeds());
    const Seeds stored = corpus("ios_ne_service_fuzzer");
    // What each seed gets: answers, and configurations kept.
    const std::map<std::string, std::pair<size_t, size_t>> expected = {
        {"hello_load_all.bin", {2, 0}},
        {"save_load_remove.bin", {4, 1}},
        // The first within the nesting bound, the second past it.
        {"save_deep.bin", {3, 1}},
        {"start_stop_message.bin", {3, 0}},
        {"body_too_deep.bin", {2, 0}},
        // A frame no app sends ends the connection after the hello.
        {"not_a_request.bin", {1, 0}},
        {"save_body_at_bound.bin", {2, 1}},
        {"save_body_past_bound.bin", {2, 0}},
        {"frame_past_bound.bin", {0, 0}},
    };
    for (const auto &[name, bytes] : stored) {
        const fuzz::ServiceOutcome whole = fuzz::service_input(bytes.data(), bytes.size());
        EXPECT_TRUE(whole.consistent) << name;
        // A new seed needs an entry in the table. This stops the test with the seed's name, where
        // the lookup by at() below would throw.
        ASSERT_TRUE(expected.count(name)) << name;
        EXPECT_EQ(whole.answers, expected.at(name).first) << name;
        EXPECT_EQ(whole.stored, expected.at(name).second) << name;
        // Every fourth cut of the seed and every fourth byte damaged in one
        // bit; of a grown seed every cut and flip of the head that asks for
        // the size (each input of it carries a megabyte). Each input runs two or
        // three connections and syncs files: the fuzz target covers more.
        const bool grown_seed = (bytes[0] & 1) != 0;
        const size_t mutated = grown_seed ? 8 : bytes.size();
        // Starting at 1 leaves byte 0 unflipped. Its low bit marks a grown seed, so a flip there
        // could turn a small input into a large one. A grown seed is cut and flipped only at 1 to
        // 7.
        for (size_t i = 1; i < mutated; ++i) {
            if (!grown_seed && i % 4 != 1) {
                continue;
            }
            EXPECT_TRUE(fuzz::service_input(bytes.data(), i).consistent) << name << " cut to " << i;
            std::vector<uint8_t> flipped = bytes;
            flipped[i] ^= static_cast<uint8_t>(1u << (i % 8));
            EXPECT_TRUE(fuzz::service_input(flipped.data(), flipped.size()).consistent)
                << name << " byte " << i;
        }
    }
}

// A signal landing during an exchange (a fuzzing engine's timer does so
// every half of its unit time-out) is neither a hang nor a lost answer, on
// the app's side of the connection or on the service's thread.
TEST(ServiceMutation, SeedsAreAnsweredInOrderWhileSignalsInterruptCalls) {
    struct sigaction quiet {};
    // The handler does nothing but has to exist: an ignored signal would not interrupt a blocking
    // call.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    // Without SA_RESTART: each signal breaks off the call it lands on.
    quiet.sa_flags = 0;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGALRM, &quiet, &before), 0);
    // The first signal comes after 200 microseconds and the others at the same interval, so that
    // many land within one exchange.
    const itimerval often{{0, 200}, {0, 200}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &often, nullptr), 0);
    std::map<std::string, size_t> answers;
    // The first round records how many answers each seed gets, and the next two must match it.
    // Signals land at other moments in each round, so an answer lost to one shows as a different
    // count.
    for (int round = 0; round < 3; ++round) {
        for (const auto &[name, bytes] : corpus("ios_ne_service_fuzzer")) {
            const fuzz::ServiceOutcome out = fuzz::service_input(bytes.data(), bytes.size());
            EXPECT_TRUE(out.consistent) << name << " round " << round;
            if (round == 0) {
                answers[name] = out.answers;
            } else {
                EXPECT_EQ(out.answers, answers[name]) << name << " round " << round;
            }
        }
    }
    // A zero timer value disarms the timer. This comes first, so that no new signal is raised
    // while the action is changed; by default SIGALRM would end the whole test process.
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    // Ignoring the signal drops one still pending before the old action is
    // back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGALRM, &ignore, nullptr);
    ::sigaction(SIGALRM, &before, nullptr);
}

}  // namespace
}  // namespace pelk::ios::ne
