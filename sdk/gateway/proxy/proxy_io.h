// Helpers shared by the proxy clients: engine memory that is wiped before it
// is freed, and waits against a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace proxy_io {

// A block of engine memory (module 0, zeroed), wiped and freed on scope exit
// because requests carry credentials.
class Block {
public:
    explicit Block(size_t size);
    ~Block();
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    bool ok() const { return data_ != nullptr; }
    char *chars() { return static_cast<char *>(data_); }
    uint8_t *bytes() { return static_cast<uint8_t *>(data_); }
    size_t size() const { return size_; }

private:
    void *data_ = nullptr;
    size_t size_ = 0;
};

class Deadline {
public:
    explicit Deadline(uint32_t ms)
        : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    // Milliseconds left, 0 once passed.
    int remaining_ms() const;

private:
    std::chrono::steady_clock::time_point end_;
};

enum class Wait { Ready, TimedOut, Failed };
// Waits until `fd` is readable or the deadline passes.
Wait wait_readable(int32_t fd, const Deadline &deadline);

}  // namespace proxy_io
