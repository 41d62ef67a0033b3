// Random sources for tests of the path: a seeded generator whose output is
// fixed by its seed on every host, and a scripted one that repeats given
// bytes. Either can be told to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "sdk/ipsc_base/base/ipsc_random.h"

namespace pelk::ipsc {

class SeededRandom final : public Random {
public:
    explicit SeededRandom(uint64_t seed) : engine_(seed) {}
    bool Fill(uint8_t *buffer, size_t length) override;
    void set_fail(bool fail) { fail_ = fail; }

private:
    std::mutex mutex_;
    std::mt19937_64 engine_;  // its sequence is fixed by the C++ standard
    bool fail_ = false;
};

class ScriptedRandom final : public Random {
public:
    // Hands out pattern, again and again, from its first byte on.
    explicit ScriptedRandom(std::vector<uint8_t> pattern) : pattern_(std::move(pattern)) {}
    bool Fill(uint8_t *buffer, size_t length) override;
    void set_fail(bool fail) { fail_ = fail; }
    size_t drawn() const { return drawn_; }

private:
    std::mutex mutex_;
    std::vector<uint8_t> pattern_;
    size_t next_ = 0;
    size_t drawn_ = 0;
    bool fail_ = false;
};

class ScopedRandom {
public:
    explicit ScopedRandom(Random *random) : previous_(SetRandom(random)) {}
    ~ScopedRandom() { (void)SetRandom(previous_); }
    ScopedRandom(const ScopedRandom &) = delete;
    ScopedRandom &operator=(const ScopedRandom &) = delete;

private:
    Random *previous_;
};

}  // namespace pelk::ipsc
