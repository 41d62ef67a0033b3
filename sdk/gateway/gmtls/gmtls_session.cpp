/*
 * Drives a TLS connection object over a non-blocking socket. The connection turns calls into bytes
 * in its output queue and takes received bytes through feed, while flush and fill move them to and
 * from the descriptor. handshake and read loop over the connection's progress, sending what it
 * queued before asking for more input. Public calls that can fail reset error_ first and leave the
 * reason there. Two states outlive a call: queued_write_ marks a write whose records are made but
 * not all sent, and held_ hands sending to the user of seal_records until take_output finds the
 * queue empty.
 */
#include "sdk/gateway/gmtls/gmtls_session.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace pelk::gmtls {

namespace {

// One read takes up to a whole largest record with its header.
constexpr size_t kReadChunk = kRecordHeaderLen + kMaxCiphertext;

// An interrupted call counts as "would block" too: nothing is retried here, the caller just calls
// again.
bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

}  // namespace

// The constructor is private, hence the plain new instead of make_unique.
std::unique_ptr<Session> Session::create(std::shared_ptr<const Context> ctx, int fd) {
    if (!ctx || fd < 0) {
        return nullptr;
    }
    return std::unique_ptr<Session>(new Session(std::move(ctx), fd));
}

int Session::fail_with(int error, int result) {
    error_ = error;
    return result;
}

bool Session::flush() {
    if (held_) {
        // The writer that holds the output sends it, after its own.
        return true;
    }
    // send may take only part of the queue, so the view is fetched anew each round: of 1000 queued
    // bytes a first send may take 600, and the next round offers the other 400.
    while (!conn_.output().empty()) {
        auto out = conn_.output();
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that could end the process.
        ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            errno_ = errno;
            error_ = would_block(errno_) ? kErrorWantWrite : kErrorSyscall;
            return false;
        }
        conn_.consume_output(static_cast<size_t>(n));
    }
    return true;
}

// Does a single recv. A record may arrive in parts, so callers loop until the connection stops
// asking for input.
bool Session::fill() {
    uint8_t buf[kReadChunk];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        conn_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        return true;
    }
    if (n == 0) {
        errno_ = 0;  // end of stream in the middle of the protocol
        error_ = kErrorSyscall;
        return false;
    }
    errno_ = errno;
    error_ = would_block(errno_) ? kErrorWantRead : kErrorSyscall;
    return false;
}

int Session::handshake() {
    error_ = kErrorNone;
    for (;;) {
        Progress p = conn_.handshake();
        // Flushing comes before the result is looked at, so a last flight or an alert still goes
        // out. If the handshake is done but the socket is full, the call gives -1 with want-write
        // and must be repeated.
        if (!flush()) {
            // An alert that cannot go out now is not worth waiting for.
            return p == Progress::kFailed ? fail_with(kErrorProtocol, -1) : -1;
        }
        switch (p) {
            case Progress::kDone:
                return 1;
            case Progress::kFailed:
                return fail_with(kErrorProtocol, -1);
            case Progress::kClosed:
                return fail_with(kErrorZeroReturn, 0);
            case Progress::kNeedInput:
                if (!fill()) {
                    return -1;
                }
                break;
        }
    }
}

int Session::read(void *buf, size_t size) {
    error_ = kErrorNone;
    if (size == 0) {
        return 0;
    }
    // The result is an int, so a larger buffer is filled only up to INT_MAX.
    if (size > INT_MAX) {
        size = INT_MAX;
    }
    // Data already decrypted is handed out even when the connection no longer counts as
    // established; a handshake runs only when there is none.
    if (!conn_.established() && pending() == 0) {
        int h = handshake();
        if (h != 1) {
            return h;
        }
    }
    std::span<uint8_t> out(static_cast<uint8_t *>(buf), size);
    for (;;) {
        size_t n = 0;
        Progress p = conn_.read(out, n);
        // What the read left for the peer goes if the socket takes it. A
        // full socket does not hold the read up: records of a write that
        // waits for room (want-write) and anything queued behind them stay
        // queued for the next write, and the data just read is returned.
        if (!flush() && p != Progress::kFailed && error_ != kErrorWantWrite) {
            return -1;
        }
        switch (p) {
            case Progress::kDone:
                return static_cast<int>(n);
            case Progress::kFailed:
                return fail_with(kErrorProtocol, -1);
            case Progress::kClosed:
                return fail_with(kErrorZeroReturn, 0);
            case Progress::kNeedInput:
                if (!fill()) {
                    return -1;
                }
                break;
        }
    }
}

int Session::write(const void *data, size_t size) {
    const std::span<const uint8_t> piece(static_cast<const uint8_t *>(data), size);
    return write_records(std::span<const std::span<const uint8_t>>(&piece, 1));
}

int Session::write_records(std::span<const std::span<const uint8_t>> pieces) {
    error_ = kErrorNone;
    // A non-zero queued_write_ means a retry: the pieces are not looked at again, since protecting
    // them twice would send the data twice. With pieces of 100 and 200 bytes and a full socket,
    // the first call returns -1 and keeps 300; the retry only flushes and returns 300.
    if (queued_write_ == 0) {
        size_t total = 0;
        for (const std::span<const uint8_t> piece : pieces) {
            total += piece.size();
        }
        if (total > INT_MAX) {
            return fail_with(kErrorSyscall, -1);
        }
        if (total == 0) {
            return 0;
        }
        if (!conn_.established()) {
            int h = handshake();
            if (h != 1) {
                // A close by the peer makes handshake return 0, but a write reports it as -1;
                // kErrorZeroReturn stays in error_.
                return h <= 0 && error_ == kErrorNone ? fail_with(kErrorProtocol, -1) : -1;
            }
        }
        for (const std::span<const uint8_t> piece : pieces) {
            if (!piece.empty() && !conn_.write(piece)) {
                return fail_with(kErrorProtocol, -1);
            }
        }
        queued_write_ = total;
    }
    // While the output is held this succeeds without sending, and the records leave through
    // take_output.
    if (!flush()) {
        return -1;
    }
    int done = static_cast<int>(queued_write_);
    queued_write_ = 0;
    return done;
}

int Session::seal_records(std::span<const std::span<const uint8_t>> pieces,
                          std::vector<uint8_t> &out) {
    error_ = kErrorNone;
    size_t total = 0;
    for (const std::span<const uint8_t> piece : pieces) {
        total += piece.size();
    }
    if (total > INT_MAX || !conn_.established()) {
        return fail_with(kErrorProtocol, -1);
    }
    held_ = true;
    int result = static_cast<int>(total);
    for (const std::span<const uint8_t> piece : pieces) {
        if (!piece.empty() && !conn_.write(piece)) {
            result = fail_with(kErrorProtocol, -1);
            break;
        }
    }
    (void)take_output(out);
    // Set again because take_output drops the hold when nothing was queued, as with only empty
    // pieces. The hold has to last until the writer's own take_output returns false.
    held_ = true;
    return result;
}

bool Session::take_output(std::vector<uint8_t> &out) {
    // A write that waited for the socket handed its records over as well.
    queued_write_ = 0;
    const std::span<const uint8_t> queued = conn_.output();
    if (queued.empty()) {
        held_ = false;
        return false;
    }
    // The span is a view of the connection's queue, so the bytes are copied out before
    // consume_output drops them.
    out.insert(out.end(), queued.begin(), queued.end());
    conn_.consume_output(queued.size());
    return true;
}

int Session::close_notify() {
    error_ = kErrorNone;
    // close_queued_ keeps a retry after want-write from queueing a second close_notify; the retry
    // only flushes.
    if (!close_queued_) {
        if (!conn_.send_close_notify()) {
            return fail_with(kErrorProtocol, -1);
        }
        close_queued_ = true;
    }
    return flush() ? 1 : -1;
}

}  // namespace pelk::gmtls
