// Frame reassembly of the TLS channel: frames cut by their length field
// however the reads fall, refusal of heads that cannot be framed, and the
// fuzz entry over every truncation and one-bit change of the good streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/cnem/cnem_frame_reader.h"
#include "sdk/tunnel/fuzz/cnem/cnem_fuzz_entry.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"

namespace {

namespace cf = pelk::tunnel::cnem_fuzz;
namespace peer = pelk::tunnel::peer;
using Result = CnemFrameReader::Result;

// Log callback that drops what it is given, so nothing is printed through it during the many runs
// below.
int32_t Quiet(uint32_t, uint32_t, const char *) {
    return 0;
}

// Gives each test a new reader and a feed helper that drives it in the order space, commit, next
// until no frame is left, then compact.
class Reader : public ::testing::Test {
protected:
    void SetUp() override { ddm_log_SetCallBack(&Quiet); }

    // Feeds `bytes` in reads of `chunk`, collecting every frame.
    Result feed(std::span<const uint8_t> bytes, size_t chunk,
                std::vector<std::vector<uint8_t>> &frames) {
        Result last = Result::kNeedMore;
        while (!bytes.empty()) {
            auto space = reader_->space();
            // The chunk is only an upper limit, as the free space may be smaller. An n of zero
            // would loop forever, so this relies on compact leaving room whenever a frame is still
            // incomplete.
            const size_t n = std::min({chunk, space.size(), bytes.size()});
            std::copy_n(bytes.begin(), n, space.begin());
            reader_->commit(n);
            bytes = bytes.subspan(n);
            std::span<const uint8_t> frame;
            // Frames are copied out at once, before compact or a later read can change the buffer
            // behind the span.
            while ((last = reader_->next(frame)) == Result::kFrame) {
                frames.emplace_back(frame.begin(), frame.end());
            }
            reader_->compact();
            // After a refusal the rest of the input is not fed, and the caller gets the refusal as
            // the result.
            if (last != Result::kNeedMore) {
                break;
            }
        }
        return last;
    }

    std::unique_ptr<CnemFrameReader> reader_ = std::make_unique<CnemFrameReader>();
};

TEST_F(Reader, FramesComeOutWholeHoweverTheReadsFall) {
    const auto a = peer::frame(cf::kSession, 7, {});
    const auto b = peer::frame(cf::kSession, 2, peer::ipv4_packet(1500, 1, 2));
    const auto c = peer::frame(cf::kSession, 2, peer::ipv4_packet(16368, 1, 2));
    std::vector<uint8_t> stream;
    for (const auto *f : {&a, &b, &c, &a}) {
        stream.insert(stream.end(), f->begin(), f->end());
    }
    // The sizes around 16 cut just before, at and just after the end of a head. At 16384 the first
    // read holds a, b (1516 bytes) and 14852 bytes of c; only once compact has freed the first
    // 1532 bytes can the next read complete c.
    for (size_t chunk :
         {size_t{1}, size_t{7}, size_t{15}, size_t{16}, size_t{17}, size_t{1000}, size_t{16384}}) {
        SCOPED_TRACE(chunk);
        reader_->reset();
        std::vector<std::vector<uint8_t>> frames;
        EXPECT_EQ(feed(stream, chunk, frames), Result::kNeedMore);
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
        EXPECT_EQ(frames[2], c);
        EXPECT_EQ(frames[3], a);
        EXPECT_EQ(reader_->buffered(), 0u);
    }
}

TEST_F(Reader, HeadsThatCannotBeFramedAreRefusedForGood) {
    struct Case {
        const char *name;
        size_t offset;  // byte of a keepalive frame to change
        uint8_t value;
        Result result;
    };
    const std::vector<Case> cases = {
        {"first mark", 0, 0xFF, Result::kBadMarks},
        {"second mark", 7, 0x00, Result::kBadMarks},
        {"length 16369", 14, 0x3F, Result::kBadLength},  // with byte 15 set below
        {"length 65535", 14, 0xFF, Result::kBadLength},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reader_->reset();
        auto bad = peer::frame(cf::kSession, 7, {});
        bad[c.offset] = c.value;
        // This length needs two bytes changed: 0x3F and 0xF1 make 16128 + 241 = 16369, one more
        // than the largest payload of 16368.
        if (std::string(c.name) == "length 16369") {
            bad[15] = 0xF1;
        }
        if (c.result == Result::kBadLength) {
            // Padding the frame to its claimed length shows that the head is refused for its
            // value, not because bytes are lacking.
            bad.resize(16 + ((size_t{bad[14]} << 8) | bad[15]), 0);
        }
        // The good frame in front must still come out, and the one behind must not: the reader
        // does not search for a new start after a bad head.
        const auto good = peer::frame(cf::kSession, 7, {});
        std::vector<uint8_t> stream = good;
        stream.insert(stream.end(), bad.begin(), bad.end());
        stream.insert(stream.end(), good.begin(), good.end());
        std::vector<std::vector<uint8_t>> frames;
        EXPECT_EQ(feed(stream, 16384, frames), c.result);
        EXPECT_EQ(frames.size(), 1u) << "nothing after the bad head";
        std::span<const uint8_t> frame;
        // Asking again gives the same refusal; the reset at the top of the loop is what lets the
        // next case start afresh.
        EXPECT_EQ(reader_->next(frame), c.result);
    }
}

TEST_F(Reader, TheLargestFrameFillsTheBufferExactly) {
    const auto c = peer::frame(cf::kSession, 2, peer::ipv4_packet(16368, 1, 2));
    // 16 bytes of head and 16368 of payload. The last check shows that the whole buffer is free
    // again once the frame has been taken.
    ASSERT_EQ(c.size(), 16384u);
    std::vector<std::vector<uint8_t>> frames;
    EXPECT_EQ(feed(c, 16384, frames), Result::kNeedMore);
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(reader_->space().size(), 16384u);
}

TEST_F(Reader, FuzzEntryHoldsOnEveryTruncationAndBitFlip) {
    for (const auto &seed : cf::good_streams()) {
        SCOPED_TRACE(seed.name);
        EXPECT_GT(cf::frame_stream_input(seed.bytes), 0u);
        // Runs from the empty input up to the full stream. Results are ignored here and for the
        // flips, since a damaged stream may rightly give any count; the entry only has to come
        // back.
        for (size_t len = 0; len <= seed.bytes.size(); ++len) {
            (void)cf::frame_stream_input(std::span(seed.bytes).first(len));
        }
        for (size_t bit = 0; bit < seed.bytes.size() * 8; ++bit) {
            std::vector<uint8_t> flipped = seed.bytes;
            // Each run flips one bit in a fresh copy: bit 19 is byte 2 with mask 0x08.
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            (void)cf::frame_stream_input(flipped);
        }
    }
}

TEST_F(Reader, CommittedSeedsAreTheGoodStreams) {
    const std::filesystem::path folder = std::filesystem::path(PELK_CNEM_CORPUS_DIR) / cf::kTarget;
    for (const auto &seed : cf::good_streams()) {
        std::ifstream in(folder / seed.name, std::ios::binary);
        // A missing file ends the test here, while differing bytes are reported below and the loop
        // goes on to the next seed.
        ASSERT_TRUE(in) << seed.name;
        // The extra parentheses keep this from being parsed as a function declaration. The stream
        // buffer iterators take every byte, whitespace included.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, seed.bytes) << seed.name << ": run tunnel_cnem_seed_writer";
    }
}

}  // namespace
