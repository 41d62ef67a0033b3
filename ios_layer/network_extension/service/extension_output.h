// The extension's standard output and error as the service passes them on
// to its own standard error.
//
// Each line goes on whole, ended with a newline, and escaped as the
// service's own lines are (log_escaped): an extension must not be able to
// retitle or clear the operator's terminal, nor start a line that looks
// like one of the service's. Three things are left out, each counted in the
// lines and bytes the extension wrote and said on a line of its own:
// - a line identical to the one passed on before it (a log-only start
//   answers each request for a log file with the same lines): told within
//   kRepeatsToldAfter, or before the next line that differs, or at the end;
//   a line that differs in any byte is passed on, and so is (within the
//   allowance) the repeat of a line that was dropped;
// - of a line longer than kMaxRelayedLine, what lies beyond it: its start
//   is passed on, and a line says how much of it was left out;
// - what goes beyond the allowance (kOutputBurst at once, coming back at
//   kOutputRate a second): a flood is cut to it, so that neither the service
//   nor the log behind it is buried, and told at most once a second.
// A line whose ending has not come within kUnendedLineAfter is passed on as
// it is, with an ending; what follows of it stands on a line of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/network_extension/service/notice_bound.h"
#include "ios_layer/network_extension/service/output_queue.h"

namespace pelk::ios::ne {

// Of the extension's standard output and error, this much may pass at once; the
// allowance comes back at kOutputRate bytes a second. What goes beyond is
// dropped and counted, and a line says so.
constexpr size_t kOutputBurst = 256 * 1024;
constexpr size_t kOutputRate = 16 * 1024;
// A line of the extension's output is passed on whole up to this length
// (without its ending); of a longer one, this much.
constexpr size_t kMaxRelayedLine = 4096;
// Repeats of a line are told at most this long after the first of them was
// left out, even when nothing more comes.
constexpr std::chrono::seconds kRepeatsToldAfter{1};
// A line without its ending is passed on this long after its first byte
// came: an extension that stops mid-line (a prompt, its last words before
// it hangs) is seen while it runs, not only when it ends.
constexpr std::chrono::seconds kUnendedLineAfter{1};

class ExtensionOutput {
public:
    using Clock = std::chrono::steady_clock;

    explicit ExtensionOutput(std::shared_ptr<OutputQueue> to);

    // Takes bytes as the extension wrote them, at now.
    void take(std::string_view bytes, Clock::time_point now);
    // The output has ended: a line without its ending is passed on with one,
    // and every count is told.
    void end(Clock::time_point now);
    // When a count or an unended line is due even if nothing more comes;
    // none when nothing waits.
    std::optional<Clock::time_point> due() const;
    // Tells the counts, and passes on the unended line, due at now.
    void tell_due(Clock::time_point now);

private:
    // ended: the line's ending came (or the output ended); an unended one
    // passed on early is never a repeat nor repeated.
    void end_line(uint64_t written, Clock::time_point now, bool ended);
    // line: without its ending.
    bool pass_on(std::string_view line, uint64_t written, Clock::time_point now);
    void report_repeats();
    void report_dropped(Clock::time_point now);

    std::shared_ptr<OutputQueue> to_;
    // The line being read (up to kMaxRelayedLine bytes, without its ending),
    // the bytes of it written so far, and those beyond what is kept.
    std::string line_;
    uint64_t line_bytes_ = 0;
    uint64_t cut_bytes_ = 0;
    // When the line being read began.
    Clock::time_point line_started_{};
    // The line before, and whether it was passed on whole and ended, which
    // alone makes a line the same as it a repeat.
    std::string previous_;
    bool previous_passed_ = false;
    uint64_t repeated_lines_ = 0;
    uint64_t repeated_bytes_ = 0;
    Clock::time_point first_repeat_{};
    size_t allowance_ = kOutputBurst;
    Clock::time_point refilled_;
    NoticeBound drops_;
};

}  // namespace pelk::ios::ne
