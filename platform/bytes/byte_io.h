// Bounded cursors over byte buffers: ByteReader for everything that arrives
// from outside, ByteWriter for building messages. A reader advances only when
// the whole read fits, so a parser that checks every result never over-reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace pelk {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t *data, size_t len) : data_(data), len_(data ? len : 0) {}
    explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

    size_t remaining() const { return len_ - pos_; }
    size_t position() const { return pos_; }
    bool empty() const { return pos_ == len_; }
    const uint8_t *cursor() const { return data_ + pos_; }

    [[nodiscard]] bool read_u8(uint8_t &out) {
        if (remaining() < 1) {
            return false;
        }
        out = data_[pos_++];
        return true;
    }

    [[nodiscard]] bool read_u16be(uint16_t &out) {
        if (remaining() < 2) {
            return false;
        }
        out = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }

    [[nodiscard]] bool read_u24be(uint32_t &out) {
        if (remaining() < 3) {
            return false;
        }
        out = (uint32_t{data_[pos_]} << 16) | (uint32_t{data_[pos_ + 1]} << 8) | data_[pos_ + 2];
        pos_ += 3;
        return true;
    }

    [[nodiscard]] bool read_u32be(uint32_t &out) {
        if (remaining() < 4) {
            return false;
        }
        out = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) |
              (uint32_t{data_[pos_ + 2]} << 8) | data_[pos_ + 3];
        pos_ += 4;
        return true;
    }

    [[nodiscard]] bool read_u32le(uint32_t &out) {
        if (remaining() < 4) {
            return false;
        }
        out = (uint32_t{data_[pos_ + 3]} << 24) | (uint32_t{data_[pos_ + 2]} << 16) |
              (uint32_t{data_[pos_ + 1]} << 8) | data_[pos_];
        pos_ += 4;
        return true;
    }

    // Copies n bytes into out (which must hold n bytes).
    [[nodiscard]] bool read_bytes(void *out, size_t n) {
        if (remaining() < n) {
            return false;
        }
        if (n != 0) {
            std::memcpy(out, data_ + pos_, n);
        }
        pos_ += n;
        return true;
    }

    // Hands out a view of the next n bytes without copying.
    [[nodiscard]] bool read_span(size_t n, std::span<const uint8_t> &out) {
        if (remaining() < n) {
            return false;
        }
        out = std::span<const uint8_t>(data_ + pos_, n);
        pos_ += n;
        return true;
    }

    // A sub-reader over the next n bytes (for length-prefixed structures).
    [[nodiscard]] bool read_sub(size_t n, ByteReader &out) {
        std::span<const uint8_t> s;
        if (!read_span(n, s)) {
            return false;
        }
        out = ByteReader(s);
        return true;
    }

    [[nodiscard]] bool skip(size_t n) {
        if (remaining() < n) {
            return false;
        }
        pos_ += n;
        return true;
    }

private:
    const uint8_t *data_ = nullptr;
    size_t len_ = 0;
    size_t pos_ = 0;
};

class ByteWriter {
public:
    void u8(uint8_t v) { buf_.push_back(v); }
    void u16be(uint16_t v) {
        buf_.push_back(static_cast<uint8_t>(v >> 8));
        buf_.push_back(static_cast<uint8_t>(v));
    }
    void u24be(uint32_t v) {
        buf_.push_back(static_cast<uint8_t>(v >> 16));
        buf_.push_back(static_cast<uint8_t>(v >> 8));
        buf_.push_back(static_cast<uint8_t>(v));
    }
    void u32be(uint32_t v) {
        u16be(static_cast<uint16_t>(v >> 16));
        u16be(static_cast<uint16_t>(v));
    }
    void bytes(const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        buf_.insert(buf_.end(), b, b + n);
    }
    void bytes(std::span<const uint8_t> s) { bytes(s.data(), s.size()); }
    void zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }

    // Reserves a big-endian length field of `width` bytes (1, 2 or 3) and
    // returns its offset; fill it with end_length() once the body is written.
    size_t begin_length(size_t width) {
        size_t at = buf_.size();
        buf_.insert(buf_.end(), width, 0);
        return at;
    }
    // Writes the number of bytes after the field at `at`; false when the body
    // does not fit the field's width.
    [[nodiscard]] bool end_length(size_t at, size_t width) {
        size_t body = buf_.size() - at - width;
        if (width < 8 && body >= (size_t{1} << (8 * width))) {
            return false;
        }
        for (size_t i = 0; i < width; ++i) {
            buf_[at + i] = static_cast<uint8_t>(body >> (8 * (width - 1 - i)));
        }
        return true;
    }

    size_t size() const { return buf_.size(); }
    const std::vector<uint8_t> &data() const { return buf_; }
    std::vector<uint8_t> take() { return std::move(buf_); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace pelk
