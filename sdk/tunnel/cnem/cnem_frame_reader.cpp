/*
 * Cuts a byte stream into length-prefixed frames inside one fixed buffer, handing out views rather
 * than copies. The caller fills space(), reports the count through commit(), calls next() until it
 * stops returning kFrame, then compact() to regain room. Unread bytes lie between start_ and end_.
 */
#include "sdk/tunnel/cnem/cnem_frame_reader.h"

#include <cstring>

#include "platform/bytes/byte_io.h"
#include "sdk/tunnel/cnem/cnem_const.h"
#include "sdk/tunnel/codec/cnem_frame.h"

std::span<uint8_t> CnemFrameReader::space() {
    return {buf_.data() + end_, buf_.size() - end_};
}

void CnemFrameReader::commit(size_t n) {
    // Comparing with the room left, not testing end_ + n, keeps a huge n from wrapping.
    end_ += n <= buf_.size() - end_ ? n : buf_.size() - end_;
}

CnemFrameReader::Result CnemFrameReader::next(std::span<const uint8_t> &frame) {
    if (failed_ != Result::kNeedMore) {
        return failed_;
    }
    pelk::ByteReader r(buf_.data() + start_, end_ - start_);
    NemMsgHead head{};
    if (!CNEM_DecodeNemMsgHead(r, head)) {
        return Result::kNeedMore;
    }
    if (!CNEM_NemMsgHead_MarksOk(head)) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:frame marks are wrong]");
        failed_ = Result::kBadMarks;
        return failed_;
    }
    // Must precede the wait for the body, or an oversized length could return kNeedMore forever.
    if (head.usLength > CNEM_PACKET_MAX) {
        DDM_LOG(kCnem, kError,
                "[%lu][Cnem handle packet from gateway failed][reason:frame length %u > %zu]",
                unsigned{head.usLength}, CNEM_PACKET_MAX);
        failed_ = Result::kBadLength;
        return failed_;
    }
    std::span<const uint8_t> body;
    // start_ has not moved, so the next call decodes this head again.
    if (!r.read_span(head.usLength, body)) {
        return Result::kNeedMore;
    }
    const size_t total = CNEM_MSG_HEAD_SIZE + head.usLength;
    frame = {buf_.data() + start_, total};
    start_ += total;
    return Result::kFrame;
}

void CnemFrameReader::compact() {
    if (start_ == 0) {
        return;
    }
    const size_t left = end_ - start_;
    if (left != 0) {
        // Ranges may overlap: with start_ 100 and end_ 400, 300 bytes move to offset 0.
        std::memmove(buf_.data(), buf_.data() + start_, left);
    }
    start_ = 0;
    end_ = left;
}

void CnemFrameReader::reset() {
    start_ = 0;
    end_ = 0;
    failed_ = Result::kNeedMore;
}
