// Reassembly of tunnel frames from the byte stream of the TLS channel.
//
// TLS keeps no record boundaries that the application may rely on: one read
// may hold several frames or part of one. Every frame is a 16-byte NemMsgHead
// with both marks and a length field naming the payload bytes that follow;
// the reader cuts the stream at those lengths. A head with wrong marks, or a
// length past the largest frame (16384 bytes in all), means the stream can no
// longer be framed; the reader reports it and keeps refusing until reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/tunnel/codec/cnem_frame_const.h"

class CnemFrameReader {
public:
    enum class Result {
        kFrame,      // `frame` holds one whole frame
        kNeedMore,   // no whole frame buffered
        kBadMarks,   // the next head does not carry the marks
        kBadLength,  // the next head names more than the largest frame
    };

    // Free room at the end of the buffer; never empty while the reader is good,
    // because a partial frame is shorter than the buffer.
    std::span<uint8_t> space();
    // `n` bytes were written into space().
    void commit(size_t n);
    // The next frame, valid until compact() or reset().
    Result next(std::span<const uint8_t> &frame);
    // Moves a partial frame to the front once the whole frames are used.
    void compact();
    void reset();
    size_t buffered() const { return end_ - start_; }

private:
    std::array<uint8_t, CNEM_FRAME_MAX> buf_{};
    size_t start_ = 0;
    size_t end_ = 0;
    Result failed_ = Result::kNeedMore;  // sticky once the stream broke
};
