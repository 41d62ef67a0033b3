#include "ios_layer/network_extension/service/output_queue.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include "platform/base/write_all.h"

namespace pelk::ios::ne {
namespace {

// How long the queue's end waits for a writer that makes no progress.
constexpr std::chrono::seconds kEndStall{1};
// After what was queued was given up at the end, how long the line that
// says so may take to be written.
constexpr std::chrono::milliseconds kGivenUpNoticeGrace{500};

uint64_t lines_in(std::string_view text) {
    return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

std::string dropped_notice(uint64_t pieces) {
    char line[128];
    const int n = std::snprintf(
        line, sizeof line,
        "pelk-ios[%d]: pelkvpnd: %" PRIu64 " %s dropped while standard error took none",
        static_cast<int>(LogLevel::kWarning), pieces, pieces == 1 ? "line" : "lines");
    return std::string(line, static_cast<size_t>(n));
}

std::string given_up_notice(uint64_t lines, uint64_t bytes) {
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "pelk-ios[%d]: pelkvpnd: %" PRIu64 " %s (%" PRIu64
                                " bytes) not written: standard error took too little before "
                                "the end",
                                static_cast<int>(LogLevel::kWarning), lines,
                                lines == 1 ? "line" : "lines", bytes);
    return std::string(line, static_cast<size_t>(n));
}

struct OutputQueue::Shared {
    explicit Shared(int descriptor, size_t limit) : fd(descriptor), bound(limit) {}

    const int fd;
    const size_t bound;
    std::mutex mu;
    // The writer waits on it for work; drain() for progress.
    std::condition_variable changed;
    std::deque<std::string> pieces;
    // Bytes in pieces, and in the piece being written.
    size_t bytes = 0;
    // Dropped since the last notice was queued.
    uint64_t untold = 0;
    uint64_t untold_bytes = 0;
    uint64_t dropped = 0;
    // Writes completed; drain() reads progress from it.
    uint64_t written = 0;
    bool writing = false;
    // A piece was dropped, and the output has taken nothing since.
    bool stalled = false;
    bool ending = false;
};

OutputQueue::OutputQueue(int fd, size_t bound) : shared_(std::make_shared<Shared>(fd, bound)) {
    // Detached: a writer stuck in a write must not hold up the queue's end,
    // nor the process's. It keeps the shared state alive itself.
    std::thread([shared = shared_] { write_on(shared); }).detach();
}

OutputQueue::~OutputQueue() {
    drain(kEndStall);
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->ending = true;
    shared_->changed.notify_all();
}

bool OutputQueue::put(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    // Whatever follows starts a line of its own.
    std::string ended;
    if (text.back() != '\n') {
        ended.assign(text);
        ended += '\n';
        text = ended;
    }
    Shared &s = *shared_;
    std::lock_guard<std::mutex> lock(s.mu);
    // Once a piece did not fit, the rest wait for the output to take
    // something too: one gap, one notice, for each time the output stalls.
    if (s.stalled || s.bytes + text.size() > s.bound) {
        s.stalled = true;
        s.untold += lines_in(text);
        s.untold_bytes += text.size();
        s.dropped += lines_in(text);
        // A writer with nothing left to write tells it at once.
        s.changed.notify_all();
        return false;
    }
    // The notice stands where the gap is: before the first piece after it.
    if (s.untold > 0) {
        std::string notice = dropped_notice(s.untold) + "\n";
        s.untold = 0;
        s.untold_bytes = 0;
        s.bytes += notice.size();
        s.pieces.push_back(std::move(notice));
    }
    s.bytes += text.size();
    s.pieces.emplace_back(text);
    s.changed.notify_all();
    return true;
}

bool OutputQueue::drain(std::chrono::milliseconds stall) {
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        if (s.pieces.empty() && !s.writing && s.untold == 0) {
            return true;
        }
        const uint64_t before = s.written;
        if (!s.changed.wait_for(lock, stall, [&] { return s.written != before; })) {
            return false;
        }
    }
}

bool OutputQueue::finish(std::chrono::milliseconds bound) {
    Shared &s = *shared_;
    std::unique_lock<std::mutex> lock(s.mu);
    auto all_written = [&] { return s.pieces.empty() && !s.writing && s.untold == 0; };
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (s.changed.wait_until(lock, deadline, all_written)) {
        return true;
    }
    // The piece being written stays with the writer; the rest is given up,
    // and one line says how much, for a reader that takes it in time.
    uint64_t queued_lines = 0;
    uint64_t queued_bytes = 0;
    for (const std::string &piece : s.pieces) {
        queued_lines += lines_in(piece);
        queued_bytes += piece.size();
    }
    s.bytes -= queued_bytes;
    s.pieces.clear();
    s.dropped += queued_lines;
    const uint64_t lines = queued_lines + s.untold;
    const uint64_t bytes = queued_bytes + s.untold_bytes;
    s.untold = 0;
    s.untold_bytes = 0;
    std::string notice = given_up_notice(lines, bytes) + "\n";
    s.bytes += notice.size();
    s.pieces.push_back(std::move(notice));
    s.changed.notify_all();
    (void)s.changed.wait_for(lock, kGivenUpNoticeGrace, all_written);
    return false;
}

uint64_t OutputQueue::dropped() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->dropped;
}

void OutputQueue::write_on(const std::shared_ptr<Shared> &shared) {
    // Signals go to the service's other threads: SIGTERM to the one that
    // waits for it, and a SIGPIPE of a reader gone must not end the process
    // (the write then fails with EPIPE).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Shared &s = *shared;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
        s.changed.wait(lock, [&] { return !s.pieces.empty() || s.untold > 0 || s.ending; });
        if (s.pieces.empty() && s.untold == 0) {
            return;
        }
        std::string piece;
        if (s.pieces.empty()) {
            // All that was queued has been taken: the output takes text
            // again, and what was dropped meanwhile is told now.
            piece = dropped_notice(s.untold) + "\n";
            s.untold = 0;
            s.untold_bytes = 0;
            s.bytes += piece.size();
        } else {
            piece = std::move(s.pieces.front());
            s.pieces.pop_front();
        }
        s.writing = true;
        lock.unlock();
        (void)pelk::write_all(s.fd, piece);
        lock.lock();
        s.writing = false;
        s.stalled = false;
        s.bytes -= piece.size();
        ++s.written;
        s.changed.notify_all();
    }
}

OutputQueue &standard_error_queue() {
    static auto *queue = new OutputQueue(STDERR_FILENO);
    return *queue;
}

bool finish_standard_error(std::chrono::milliseconds bound) {
    return standard_error_queue().finish(bound);
}

void queue_log_line(LogLevel level, std::string_view line) {
    std::string text = "pelk-ios[" + std::to_string(static_cast<int>(level)) + "]: ";
    text.append(line);
    text += '\n';
    (void)standard_error_queue().put(text);
}

}  // namespace pelk::ios::ne
