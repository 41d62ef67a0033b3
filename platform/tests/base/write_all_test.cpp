// The write-all helper against real descriptors: a pipe that takes a little
// at a time, a write interrupted by a signal, and writes that fail with their
// own error.
#include "platform/base/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"

namespace pelk {
namespace {

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe(int flags = 0) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void on_signal(int) {}

// Far more than a pipe holds: the writer blocks, is interrupted by signals
// without SA_RESTART, and goes on until the reader has all of it.
TEST(WriteAll, WritesEverythingThroughShortWritesAndInterruptions) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    Pipe p = make_pipe();
    std::string text;
    for (size_t i = 0; text.size() < 1024 * 1024; ++i) {
        text += std::to_string(i) + ",";
    }
    std::atomic<bool> written{false};
    std::atomic<bool> result{false};
    std::thread writer([&] {
        result = write_all(p.write_end.get(), text);
        written = true;
        p.write_end.reset();
    });
    // Interrupts the writer while the pipe is full, then reads it all.
    for (int i = 0; i < 20 && !written; ++i) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        ::usleep(1000);
    }
    const std::string got = read_to_end(p.read_end.get());
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(result);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

// A failed write reports its own errno, whatever errno held before.
TEST(WriteAll, AFailedWriteReportsItsOwnError) {
    struct Case {
        const char *name;
        int fd;
        int want;
    };
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    Pipe no_reader = make_pipe();
    no_reader.read_end.reset();
    UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only.valid());
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    const Case cases[] = {
        {"a device with no room", full.get(), ENOSPC},
        {"a pipe nobody reads", no_reader.write_end.get(), EPIPE},
        {"a descriptor open for reading", read_only.get(), EBADF},
    };
    const std::string text(1024 * 1024, 'x');
    for (const Case &c : cases) {
        errno = EINTR;
        EXPECT_FALSE(write_all(c.fd, text)) << c.name;
        EXPECT_EQ(errno, c.want) << c.name;
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    // Nothing to write is done at once, even on a descriptor that fails.
    EXPECT_TRUE(write_all(full.get(), "", 0));
}

// A pipe that another holder made non-blocking, filled faster than its
// reader takes it: the writer waits for room instead of failing with
// EAGAIN, and the reader gets every byte in order.
TEST(WriteAll, ADescriptorThatDoesNotBlockIsWaitedFor) {
    Pipe p = make_pipe(O_NONBLOCK);
    std::string text;
    for (size_t i = 0; text.size() < 1024 * 1024; ++i) {
        text += std::to_string(i) + ",";
    }
    std::atomic<bool> result{false};
    std::atomic<int> error{0};
    std::thread writer([&] {
        result = write_all(p.write_end.get(), text);
        error = errno;
        p.write_end.reset();
    });
    // The read end blocks; only the write end was made non-blocking.
    ASSERT_EQ(::fcntl(p.read_end.get(), F_SETFL, 0), 0);
    const std::string got = read_to_end(p.read_end.get());
    writer.join();
    EXPECT_TRUE(result) << std::strerror(error);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

}  // namespace
}  // namespace pelk
