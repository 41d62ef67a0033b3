// The service's standard error, written by a thread of its own so that the
// loop never waits on it.
//
// What the service's standard error is, it does not choose: a terminal
// that the user stopped with Ctrl-S, a pipe that nobody reads, a socket to
// a log collector that has fallen behind. Each of them makes a write block
// until the reader takes bytes again, for as long as it likes, and a write
// on the service's loop would stop it from serving apps, from ending a
// tunnel and from acting on SIGTERM. The descriptor cannot be made
// non-blocking for the service alone: O_NONBLOCK belongs to the open file
// description, which a terminal shares with the shell and every other
// program on it, and Linux has no per-call non-blocking write for
// terminals and pipes. So the loop only queues, and one thread writes.
//
// The queue holds at most a bound of bytes: what comes while it is full is
// dropped whole (a line is never cut) and counted, and so is everything
// after it until the output takes something again. Then one line says how
// many were dropped, where they would have stood: one notice for each
// stall. Each piece is written whole before the next, so that the
// service's lines are never torn apart by each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {

// Bytes the queue holds while the output takes none: a whole burst of the
// extension's output (kOutputBurst, which the service's loop hands over far
// faster than a terminal takes it) and some hundreds of the service's own
// lines beside it. A reader that pauses loses nothing; one that has stopped
// costs the service no more memory than this.
constexpr size_t kOutputQueueBound = 320 * 1024;

// The line that says how many lines were dropped, without its ending.
std::string dropped_notice(uint64_t lines);
// The line that says what was given up at the end, without its ending.
std::string given_up_notice(uint64_t lines, uint64_t bytes);

class OutputQueue {
public:
    // fd: the descriptor written to (not owned; it must stay open while the
    // queue lives, or until the writer, stuck in a write, is left behind).
    explicit OutputQueue(int fd, size_t bound = kOutputQueueBound);
    // Waits for what is queued as drain() does, with a bound of a second
    // without progress, then ends the writer; a writer stuck in a write is
    // left behind with what it holds (the process ends with it).
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // Queues text (whole lines; one without its ending gets it, so that
    // whatever comes next stands on a line of its own) and returns at once;
    // false when it was dropped (its lines counted, and told once the output
    // takes text again). Any thread.
    bool put(std::string_view text);

    // Waits until everything queued has been written, or until no write has
    // completed for stall; true when all was written.
    bool drain(std::chrono::milliseconds stall);

    // The end: waits until everything queued has been written, for bound
    // at most however the reader takes it (a slow reader that keeps taking
    // a little must not hold up an ending process any more than one that
    // takes nothing). What is still queued then is given up, and one line
    // that says how much is queued in its place and given a short while.
    // true when all was written.
    bool finish(std::chrono::milliseconds bound);

    // Lines dropped so far, told or not.
    uint64_t dropped() const;

private:
    struct Shared;
    static void write_on(const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> shared_;
};

// The process's standard error as its one OutputQueue, made at its first use
// and never destroyed: lines may come from any thread until the process
// ends. finish_standard_error() is finish() on it.
OutputQueue &standard_error_queue();
bool finish_standard_error(std::chrono::milliseconds bound);

// A log line as the foundation writes it to standard error
// ("pelk-ios[N]: ...", one line), queued there: the service's log hook.
void queue_log_line(LogLevel level, std::string_view line);

}  // namespace pelk::ios::ne
