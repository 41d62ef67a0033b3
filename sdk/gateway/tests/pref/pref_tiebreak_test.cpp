// The first connect's choice among answered sites: the strictly lowest
// delay wins, so of equal delays the lowest index stays chosen, also when the
// tie shows only on a later look of the controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/gateway/pref/pref_ctx.h"

namespace {

struct Row {
    uint32_t status;  // PREF_PROBING, PREF_ANSWERED or PREF_FAILED
    int32_t delay;
};

constexpr Row answered(int32_t delay) {
    return {PREF_ANSWERED, delay};
}
constexpr Row kProbing = {PREF_PROBING, -1};
constexpr Row kFailed = {PREF_FAILED, -1};

struct Look {
    std::vector<Row> rows;  // the slots as this look finds them
    int32_t best;           // the choice after the look
    int32_t min_delay;
};

struct Case {
    const char *name;
    std::vector<Look> looks;  // in order, with the values carried over
};

void fill(std::vector<SiteSlot> &slots, const std::vector<Row> &rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        slots[i].stInfo.uiGatewayStatus = rows[i].status;
        slots[i].stInfo.iGatewayTimeDelay = rows[i].delay;
    }
}

TEST(SitePickBest, StrictlyLowerDelayWinsAndTheLowerIndexKeepsATie) {
    const int32_t start = SITE_DELAY_START;
    const std::vector<Case> cases = {
        {"two sites tie", {{{answered(10), answered(10)}, 0, 10}}},
        {"three sites tie", {{{answered(7), answered(7), answered(7)}, 0, 7}}},
        {"tie behind a slower first site", {{{answered(20), answered(10), answered(10)}, 1, 10}}},
        {"tie around a failed site", {{{answered(5), kFailed, answered(5)}, 0, 5}}},
        {"tie around a site still probing", {{{kProbing, answered(9), answered(9)}, 1, 9}}},
        {"strictly lower later index wins", {{{answered(10), answered(9)}, 1, 9}}},
        {"zero delay", {{{answered(3), answered(0), answered(0)}, 1, 0}}},
        {"none answered", {{{kProbing, kFailed}, -1, start}}},
        {"a delay as long as the start value is never taken",
         {{{answered(start), answered(start)}, -1, start}}},
        {"later look: an earlier index ties the winner",
         {{{kProbing, answered(12)}, 1, 12}, {{answered(12), answered(12)}, 1, 12}}},
        {"later look: a later index ties the winner",
         {{{answered(12), kProbing}, 0, 12}, {{answered(12), answered(12)}, 0, 12}}},
        {"later look: a strictly lower delay takes over",
         {{{answered(12), kProbing}, 0, 12}, {{answered(12), answered(11)}, 1, 11}}},
        {"later look: nothing new answered",
         {{{kProbing, answered(4), kProbing}, 1, 4}, {{kFailed, answered(4), kFailed}, 1, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SiteSlot> slots(PREF_SITE_MAX);
        int32_t min_delay = start;
        int32_t best = -1;
        for (size_t n = 0; n < c.looks.size(); ++n) {
            const Look &look = c.looks[n];
            fill(slots, look.rows);
            site_pick_best(slots.data(), static_cast<uint32_t>(look.rows.size()), min_delay, best);
            EXPECT_EQ(best, look.best) << "look " << n;
            EXPECT_EQ(min_delay, look.min_delay) << "look " << n;
        }
    }
}

// Slots past the count are not looked at, even when they answered faster.
TEST(SitePickBest, OnlyTheCountedSlotsTakePart) {
    std::vector<SiteSlot> slots(PREF_SITE_MAX);
    fill(slots, {answered(30), answered(20), answered(1), answered(1)});
    int32_t min_delay = SITE_DELAY_START;
    int32_t best = -1;
    site_pick_best(slots.data(), 2, min_delay, best);
    EXPECT_EQ(best, 1);
    EXPECT_EQ(min_delay, 20);
}

}  // namespace
