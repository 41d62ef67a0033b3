/*
 * Replays a fuzz target's corpus through its entry point under gtest. check_seeds compares the
 * builders' bytes with the seed files, or rewrites those files when the environment asks for it.
 * run_mutations then reads the same directory and feeds the entry whole, shortened and bit-flipped
 * copies. Refused seeds are only noted while standard output is muted and become test failures
 * once it is back.
 */
#include "platform/fuzz/kit/fuzz_kit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace pelk::fuzz {

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Only the exact value "1" switches to writing; "0", "true" or an unset variable leave checking
// on.
bool writing_seeds() {
    const char *v = std::getenv("PELK_FUZZ_WRITE_SEEDS");
    return v != nullptr && std::string(v) == "1";
}

// Sends standard output to /dev/null while it lives.
class QuietStdout {
public:
    QuietStdout() {
        // Text already buffered has to leave before the descriptor changes, or it would end up in
        // /dev/null.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) {
            (void)dup2(null, STDOUT_FILENO);
        }
        // After dup2 the standard output descriptor holds /dev/null open by itself.
        if (null >= 0) {
            close(null);
        }
    }
    ~QuietStdout() {
        // Flushes what was printed while muted before the real output returns, otherwise it would
        // appear there.
        std::fflush(stdout);
        if (saved_ >= 0) {
            (void)dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    // A copy would restore and close the same saved descriptor twice.
    QuietStdout(const QuietStdout &) = delete;
    QuietStdout &operator=(const QuietStdout &) = delete;

private:
    int saved_ = -1;
};

int run(Entry entry, const std::vector<uint8_t> &bytes, size_t len) {
    // A copy of exactly `len` bytes, so that AddressSanitizer sees a read
    // past the cut as the over-read it would be.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
    // libFuzzer hands an empty input as a valid pointer too.
    static const uint8_t kNothing = 0;
    return entry(cut.empty() ? &kNothing : cut.data(), cut.size());
}

}  // namespace

std::vector<CorpusFile> read_corpus(const std::string &dir) {
    std::vector<CorpusFile> files;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception; run_mutations reports that as a missing corpus.
    for (const auto &item : fs::directory_iterator(dir, ec)) {
        if (item.is_regular_file()) {
            files.push_back({item.path().filename().string(), read_file(item.path())});
        }
    }
    // Directory order is unspecified, so sorting keeps the order of runs repeatable.
    std::sort(files.begin(), files.end(),
              [](const CorpusFile &a, const CorpusFile &b) { return a.name < b.name; });
    return files;
}

std::vector<uint8_t> text_bytes(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

void check_seeds(const std::string &corpus_root, const std::string &target,
                 const std::vector<Seed> &seeds, bool exact) {
    const fs::path dir = fs::path(corpus_root) / target;
    if (writing_seeds()) {
        fs::create_directories(dir);
    }
    for (const Seed &seed : seeds) {
        const fs::path path = dir / ("seed-" + seed.name);
        if (writing_seeds()) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(seed.bytes.data()),
                      static_cast<std::streamsize>(seed.bytes.size()));
            ASSERT_TRUE(out.good()) << path;
            continue;
        }
        ASSERT_TRUE(fs::exists(path)) << path << " is missing: run with PELK_FUZZ_WRITE_SEEDS=1";
        // With exact false the file's content is not even read.
        EXPECT_TRUE(!exact || read_file(path) == seed.bytes)
            << path << " differs from the message the builders make now: run with "
            << "PELK_FUZZ_WRITE_SEEDS=1";
    }
}

void run_mutations(const std::string &corpus_root, const std::string &target, Entry entry,
                   size_t all_bits_up_to) {
    const auto files = read_corpus((fs::path(corpus_root) / target).string());
    ASSERT_FALSE(files.empty()) << "no corpus for " << target;
    std::vector<std::string> refused_seeds;
    size_t runs = 0;
    {
        QuietStdout quiet;
        for (const CorpusFile &f : files) {
            const auto &b = f.bytes;
            const bool must_accept =
                f.name.rfind("seed-", 0) == 0 && f.name.rfind("seed-refused-", 0) != 0;
            if (run(entry, b, b.size()) != 1 && must_accept) {
                refused_seeds.push_back(f.name);
            }
            // Starts at length 0, so the empty input is run too; the full length was run just
            // above.
            for (size_t len = 0; len < b.size(); ++len) {
                (void)run(entry, b, len);
            }
            const bool all_bits = b.size() <= all_bits_up_to;
            for (size_t at = 0; at < b.size(); ++at) {
                for (unsigned bit = 0; bit < 8; ++bit) {
                    // Larger files get one flip per byte, with the bit rotating: byte 0 flips bit
                    // 0, byte 9 flips bit 1.
                    if (!all_bits && bit != at % 8) {
                        continue;
                    }
                    auto flipped = b;
                    flipped[at] ^= static_cast<uint8_t>(1u << bit);
                    (void)run(entry, flipped, flipped.size());
                    ++runs;
                }
            }
            // Adds the prefixes and the whole file: 3 bytes with all bits flipped make 24 + 3 + 1
            // = 28 runs.
            runs += b.size() + 1;
        }
    }
    for (const auto &name : refused_seeds) {
        ADD_FAILURE() << target << ": good message " << name << " was refused";
    }
    ::testing::Test::RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace pelk::fuzz
