// The service's standard error behind a queue: a pipe that nobody reads
// never holds up the one who queues, what does not fit is dropped whole and
// counted, and the count is said once, where the gap is, when the pipe is
// read again.
#include "ios_layer/network_extension/service/output_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "ios_layer/network_extension/tests/ne_test_util.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::test {
namespace {

// A pipe the test fills, so that the queue's writer blocks at its first
// write; the write end is the queue's, blocking as a terminal or a pipe
// handed to the service is.
struct FullPipe {
    FullPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        // The filler, through a description of its own that does not block.
        filler.reset(::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(filler.valid());
        filled = fill();
    }
    // Fills the pipe with lines of 'z' until it takes no more.
    size_t fill() {
        const std::string line = std::string(63, 'z') + "\n";
        size_t bytes = 0;
        while (::write(filler.get(), line.data(), line.size()) ==
               static_cast<ssize_t>(line.size())) {
            bytes += line.size();
        }
        return bytes;
    }
    // Reads until the text holds want, or the bound passes.
    bool read_until(const std::string &want) {
        char buf[4096];
        while (text.find(want) == std::string::npos) {
            pollfd p{read_end.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kEventBound.count() * 1000)) != 1) {
                return false;
            }
            const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
            if (n <= 0) {
                return false;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    ne::UniqueFd read_end;
    ne::UniqueFd write_end;
    ne::UniqueFd filler;
    size_t filled = 0;
    std::string text;
};

TEST(OutputQueue, APipeNobodyReadsNeverHoldsUpAPutAndWhatItDroppedIsToldOnceWhereItWas) {
    FullPipe pipe;
    constexpr size_t kBound = 4096;
    constexpr int kLines = 1000;
    ne::OutputQueue queue(pipe.write_end.get(), kBound);
    // Numbered lines of 100 bytes: the first that fit are kept, then every
    // one is dropped, and the last line comes after the pipe was read.
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
        std::string number = std::to_string(i);
        lines.push_back("line " + number + " " + std::string(93 - number.size(), 'x') + "\n");
    }
    size_t kept = 0;
    for (int i = 0; i + 1 < kLines; ++i) {
        // Returns at once: the writer is stuck on the full pipe.
        if (queue.put(lines[i])) {
            ++kept;
        }
    }
    EXPECT_EQ(kept, kBound / 100) << "the queue holds what fits its bound";
    EXPECT_EQ(queue.dropped(), static_cast<uint64_t>(kLines - 1) - kept);
    // Read: the kept lines come, then the notice with the count, once.
    const std::string notice = ne::dropped_notice(queue.dropped()) + "\n";
    ASSERT_TRUE(pipe.read_until(notice)) << pipe.text.size() << " bytes read";
    ASSERT_TRUE(queue.put(lines.back()));
    ASSERT_TRUE(pipe.read_until(lines.back()));
    ASSERT_TRUE(queue.drain(std::chrono::milliseconds(kEventBound)));
    std::string expected;
    for (size_t i = 0; i < pipe.filled / 64; ++i) {
        expected += std::string(63, 'z') + "\n";
    }
    for (size_t i = 0; i < kept; ++i) {
        expected += lines[i];
    }
    expected += notice + lines.back();
    EXPECT_EQ(pipe.text, expected);
    EXPECT_NE(notice.find("pelkvpnd: " + std::to_string(kLines - 1 - kept) +
                          " lines dropped while standard error took none"),
              std::string::npos)
        << notice;
}

// Several threads queue at once, the pipe full at first: each line comes
// out whole or not at all, and the kept and the dropped add up.
TEST(OutputQueue, LinesFromManyThreadsComeOutWholeOrAreCounted) {
    FullPipe pipe;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    ne::OutputQueue queue(pipe.write_end.get(), 8192);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < kEach; ++i) {
                (void)queue.put("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                std::string(40, static_cast<char>('a' + t)) + "\n");
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    const uint64_t dropped = queue.dropped();
    ASSERT_TRUE(pipe.read_until(ne::dropped_notice(dropped) + "\n"));
    ASSERT_TRUE(queue.drain(std::chrono::milliseconds(kEventBound)));
    const std::regex whole(
        "z{63}|thread ([0-3]) line [0-9]+ ([a-d]){40}|pelk-ios\\[2\\]: pelkvpnd: "
        "([0-9]+) lines? dropped while standard error took none");
    uint64_t passed = 0;
    uint64_t told = 0;
    size_t from = 0;
    for (size_t end; (end = pipe.text.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = pipe.text.substr(from, end - from);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << "torn: " << line;
        if (m[1].matched) {
            EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0')) << line;
            ++passed;
        } else if (m[3].matched) {
            told += std::stoull(m[3].str());
        }
    }
    EXPECT_EQ(from, pipe.text.size());
    EXPECT_EQ(told, dropped);
    EXPECT_EQ(passed + dropped, static_cast<uint64_t>(kThreads * kEach));
}

}  // namespace
}  // namespace pelk::ios::test
