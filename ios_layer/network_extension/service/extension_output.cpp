#include "ios_layer/network_extension/service/extension_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {

static_assert(kOutputQueueBound >= kOutputBurst + 64 * 1024,
              "a burst of the extension's output fits the queue of standard error");

ExtensionOutput::ExtensionOutput(std::shared_ptr<OutputQueue> to)
    : to_(std::move(to)), refilled_(Clock::now()) {}

void ExtensionOutput::take(std::string_view bytes, Clock::time_point now) {
    while (!bytes.empty()) {
        const size_t end = bytes.find('\n');
        const std::string_view text = bytes.substr(0, end);
        if (line_bytes_ == 0 && !text.empty()) {
            line_started_ = now;
        }
        const size_t keep = std::min(text.size(), kMaxRelayedLine - line_.size());
        line_.append(text.substr(0, keep));
        cut_bytes_ += text.size() - keep;
        line_bytes_ += text.size();
        if (end == std::string_view::npos) {
            return;
        }
        bytes.remove_prefix(end + 1);
        end_line(line_bytes_ + 1, now, true);
    }
}

void ExtensionOutput::end(Clock::time_point now) {
    if (line_bytes_ > 0) {
        end_line(line_bytes_, now, true);
    }
    report_repeats();
    report_dropped(now);
}

// A line counts as a repeat only of the line passed on just before it, both
// whole and ended: "the same as the line before" is then true of what the
// reader sees. The repeats of a line that was dropped are passed on or
// dropped each on its own.
void ExtensionOutput::end_line(uint64_t written, Clock::time_point now, bool ended) {
    const bool cut = cut_bytes_ > 0;
    const bool comparable = ended && !cut;
    if (comparable && previous_passed_ && line_ == previous_) {
        if (repeated_lines_ == 0) {
            first_repeat_ = now;
        }
        ++repeated_lines_;
        repeated_bytes_ += written;
    } else {
        report_repeats();
        const bool passed = pass_on(line_, written, now);
        if (passed && cut) {
            char notice[160];
            const int n = std::snprintf(notice, sizeof notice,
                                        "pelkvpnd: the extension's line above was longer than "
                                        "%zu bytes: its last %" PRIu64 " bytes left out\n",
                                        kMaxRelayedLine, cut_bytes_);
            (void)to_->put(std::string_view(notice, static_cast<size_t>(n)));
        }
        previous_.swap(line_);
        previous_passed_ = passed && comparable;
    }
    line_.clear();
    line_bytes_ = 0;
    cut_bytes_ = 0;
}

// Within the allowance, which the line's text as written to standard error
// spends: a line passes whole or not at all, and a notice of what was dropped
// stands where the gap is, before the line that passes after it. A line is
// escaped only once it may pass: its escaped text is never shorter.
bool ExtensionOutput::pass_on(std::string_view line, uint64_t written, Clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - refilled_).count();
    if (ms > 0) {
        const size_t refill = static_cast<size_t>(ms) * kOutputRate / 1000;
        allowance_ = std::min(kOutputBurst, allowance_ + refill);
        refilled_ = now;
    }
    std::string text;
    if (line.size() < allowance_) {
        text = log_escaped(line) + "\n";
    }
    if (text.empty() || text.size() > allowance_) {
        drops_.leave_out(written);
        return false;
    }
    if (drops_.may_tell(now)) {
        report_dropped(now);
    }
    (void)to_->put(text);
    allowance_ -= text.size();
    return true;
}

std::optional<ExtensionOutput::Clock::time_point> ExtensionOutput::due() const {
    std::optional<Clock::time_point> at;
    if (line_bytes_ > 0) {
        at = line_started_ + kUnendedLineAfter;
    }
    if (repeated_lines_ > 0) {
        const Clock::time_point repeats_at = first_repeat_ + kRepeatsToldAfter;
        at = at ? std::min(*at, repeats_at) : repeats_at;
    }
    if (drops_.left_out() > 0) {
        const Clock::time_point dropped_at = drops_.next_line();
        at = at ? std::min(*at, dropped_at) : dropped_at;
    }
    return at;
}

void ExtensionOutput::tell_due(Clock::time_point now) {
    if (line_bytes_ > 0 && now >= line_started_ + kUnendedLineAfter) {
        end_line(line_bytes_, now, false);
    }
    // Repeats are told right after their line, before a notice of drops
    // that comes due first: the notice would else stand between them.
    const bool drops_due = drops_.left_out() > 0 && drops_.may_tell(now);
    if (repeated_lines_ > 0 && (drops_due || now >= first_repeat_ + kRepeatsToldAfter)) {
        report_repeats();
    }
    if (drops_due) {
        report_dropped(now);
    }
}

void ExtensionOutput::report_repeats() {
    if (repeated_lines_ == 0) {
        return;
    }
    char line[200];
    const int n =
        std::snprintf(line, sizeof line,
                      "pelkvpnd: %" PRIu64 " %s (%" PRIu64
                      " bytes) of the extension's output the same as the line before, "
                      "left out\n",
                      repeated_lines_, repeated_lines_ == 1 ? "line" : "lines", repeated_bytes_);
    repeated_lines_ = 0;
    repeated_bytes_ = 0;
    (void)to_->put(std::string_view(line, static_cast<size_t>(n)));
}

void ExtensionOutput::report_dropped(Clock::time_point now) {
    if (drops_.left_out() == 0) {
        return;
    }
    char line[128];
    const int n = std::snprintf(line, sizeof line,
                                "pelkvpnd: %" PRIu64
                                " bytes of the extension's output "
                                "dropped (more than %zu bytes at once)\n",
                                drops_.tell(now), kOutputBurst);
    (void)to_->put(std::string_view(line, static_cast<size_t>(n)));
}

}  // namespace pelk::ios::ne
