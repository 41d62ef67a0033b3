#include "ios_layer/uikit/terminal/utf8_keys.h"

namespace pelk::ui::term {
namespace {

// The well-formed byte sequences of UTF-8 (Unicode 15, table 3-7): for a
// lead byte, how many bytes follow and the range of the first of them.
struct Lead {
    size_t follow = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
};

bool LeadOf(uint8_t b, Lead *lead) {
    if (b >= 0xC2 && b <= 0xDF) {
        *lead = {1, 0x80, 0xBF};
    } else if (b == 0xE0) {
        *lead = {2, 0xA0, 0xBF};
    } else if (b == 0xED) {
        *lead = {2, 0x80, 0x9F};
    } else if (b >= 0xE1 && b <= 0xEF) {
        *lead = {2, 0x80, 0xBF};
    } else if (b == 0xF0) {
        *lead = {3, 0x90, 0xBF};
    } else if (b >= 0xF1 && b <= 0xF3) {
        *lead = {3, 0x80, 0xBF};
    } else if (b == 0xF4) {
        *lead = {3, 0x80, 0x8F};
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> Utf8Keys::push(uint8_t byte) {
    std::vector<std::string> out;
    if (!pending_.empty()) {
        if (byte >= low_ && byte <= high_) {
            pending_.push_back(static_cast<char>(byte));
            low_ = 0x80;
            high_ = 0xBF;
            if (--need_ == 0) {
                out.push_back(std::move(pending_));
                pending_.clear();
            }
            return out;
        }
        // The open sequence ends short: its bytes go, this one starts anew.
        pending_.clear();
        need_ = 0;
    }
    if (byte < 0x80) {
        out.emplace_back(1, static_cast<char>(byte));
        return out;
    }
    Lead lead;
    if (LeadOf(byte, &lead)) {
        pending_.push_back(static_cast<char>(byte));
        need_ = lead.follow;
        low_ = lead.low;
        high_ = lead.high;
    }
    return out;
}

}  // namespace pelk::ui::term
