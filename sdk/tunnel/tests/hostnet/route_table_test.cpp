// The route table's changes and undo journal against an in-memory host:
// only what this client created or removed is recorded, the restore undoes
// it newest first and always replays both lists, and unusable entries never
// reach the host.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/tunnel/hostnet/route_table.h"
#include "sdk/tunnel/tests/hostnet/fake_route_host.h"
#include "platform/tests/support/log_capture.h"

namespace {

using pelk::hostnet::test::FakeHostScope;
using LogCapture = pelk_test::ScopedLogCapture;
using pelk::hostnet::test::route;

// Counts the nodes of either list; an empty one, with a null head, gives 0. The head is passed by
// value, so the walk leaves the journal untouched.
size_t journal_size(const ROUTE_ENTRY_S *head) {
    size_t n = 0;
    for (; head != nullptr; head = head->pstNext) {
        ++n;
    }
    return n;
}

// GoogleTest builds a new fixture for each test, so each starts with this table. Members are
// destroyed in reverse order, so the fake host goes before the log capture.
class RouteJournal : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests refer to these by position: 0 is the default route, 1 the local subnet and 2 a net
        // behind the gateway. Keep the order when adding routes.
        fake.host.table = {route("0.0.0.0", "0.0.0.0", "198.18.0.1", "en0"),
                           route("198.18.0.0", "255.255.255.0", "0.0.0.0", "en0"),
                           route("198.18.5.0", "255.255.255.0", "198.18.0.1", "en0")};
        original = fake.host.described();
    }
    LogCapture log;
    FakeHostScope fake;
    std::vector<std::string> original;
};

TEST_F(RouteJournal, OnlyARouteThisCallCreatedIsRecordedAndRemoved) {
    // Same destination and mask as a route in the table but another gateway and interface. It
    // still counts as present, so nothing is added or recorded.
    const auto present = route("198.18.5.0", "255.255.255.0", "198.18.7.1", "utun3");
    EXPECT_EQ(ROUTE_Add_Route_Append(&present), 0u) << "a route that is there is no failure";
    EXPECT_EQ(journal_size(g_pstAddRouteHead), 0u);
    const auto fresh = route("198.18.6.0", "255.255.255.0", "198.18.0.1", "en0");
    EXPECT_EQ(ROUTE_Add_Route_Append(&fresh), 0u);
    EXPECT_EQ(journal_size(g_pstAddRouteHead), 1u);
    // The flags value 3 is up (1) plus gateway (2), as the entry has a non-zero gateway.
    EXPECT_TRUE(
        log.has("[+++route add -net 198.18.6.0 198.18.0.1 -netmask 255.255.255.0 -cloning  "
                "flags is 00000003 succeed]"))
        << log.dump();
    const auto absent = route("198.18.9.0", "255.255.255.0", "0.0.0.0", "en0");
    EXPECT_EQ(ROUTE_Del_Route_Append(&absent), 1u);
    EXPECT_EQ(journal_size(g_pstDelRouteHead), 0u);
    EXPECT_TRUE(log.has("[del route to "));

    EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u);
    EXPECT_EQ(fake.host.described(), original) << "the route that was there stays";
    EXPECT_EQ(g_pstAddRouteHead, nullptr);
    // The tail has to be cleared with the head, or the next append would link onto a node that is
    // already freed.
    EXPECT_EQ(g_pstAddRouteTail, nullptr);
}

TEST_F(RouteJournal, RestoreBringsBackADeletedDefaultRouteWithNothingAdded) {
    // Taken as a copy, since the deletion below removes the entry from the table itself.
    const auto dflt = fake.host.table[0];
    EXPECT_EQ(ROUTE_Del_Route_Append(&dflt), 0u);
    EXPECT_FALSE(fake.host.has("0.0.0.0/0.0.0.0 gw 198.18.0.1 if en0"));
    EXPECT_TRUE(
        log.has("[Delete default route][---route delete -net 0.0.0.0 198.18.0.1 -netmask "
                "0.0.0.0 -cloning  flags is 00000003 succeed]"))
        << log.dump();
    // Makes sure that the add list is empty, so the restore cannot depend on it to get to the
    // deleted routes.
    ASSERT_EQ(g_pstAddRouteHead, nullptr);
    EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u);
    EXPECT_TRUE(fake.host.has("0.0.0.0/0.0.0.0 gw 198.18.0.1 if en0"));
    EXPECT_EQ(g_pstDelRouteHead, nullptr);
}

TEST_F(RouteJournal, RestoreUndoesNewestFirst) {
    // Created, then removed again by a later step: the restore must not
    // bring back a route the host never had.
    const auto ours = route("198.18.6.0", "255.255.255.0", "198.18.0.1", "en0");
    ASSERT_EQ(ROUTE_Add_Route_Append(&ours), 0u);
    // The same route now stands in both lists, as added and as deleted, and just the order of the
    // two steps tells the restore how to end up without it.
    ASSERT_EQ(ROUTE_Del_Route_Append(&ours), 0u);
    // Moved: removed, then created elsewhere.
    const auto theirs = fake.host.table[2];
    const auto moved = route("198.18.5.0", "255.255.255.0", "0.0.0.0", "utun3");
    ASSERT_EQ(ROUTE_Del_Route_Append(&theirs), 0u);
    ASSERT_EQ(ROUTE_Add_Route_Append(&moved), 0u);
    // Drops the changes made by the set-up, so the comparison below sees the restore's changes
    // alone.
    fake.host.changes.clear();
    EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u);
    // The four steps were add ours, delete ours, delete theirs, add moved, and the restore runs
    // them backwards across both lists. Replaying the whole add list first and the delete list
    // after it would bring ours back last and leave it on the host.
    EXPECT_EQ(fake.host.changes,
              (std::vector<std::string>{"- 198.18.5.0/255.255.255.0 gw 0.0.0.0 if utun3",
                                        "+ 198.18.5.0/255.255.255.0 gw 198.18.0.1 if en0",
                                        "+ 198.18.6.0/255.255.255.0 gw 198.18.0.1 if en0",
                                        "- 198.18.6.0/255.255.255.0 gw 198.18.0.1 if en0"}));
    EXPECT_EQ(fake.host.described(), original) << "no route the host never had is left";
}

TEST_F(RouteJournal, RestoreGoesOnPastFailuresAndReportsThem) {
    const auto dflt = fake.host.table[0];
    const auto other = fake.host.table[2];
    ASSERT_EQ(ROUTE_Del_Route_Append(&dflt), 0u);
    ASSERT_EQ(ROUTE_Del_Route_Append(&other), 0u);
    // The next add fails and later ones work. Replay is newest first, so the route deleted last is
    // the one lost and the default route returns. A retry would have succeeded, so the size check
    // below also shows that the restore tries each route once.
    fake.host.failing_adds = 1;
    EXPECT_EQ(ROUTE_Restore_RouteTable(), 1u);
    EXPECT_TRUE(log.has("[Restore Route failed][reason:Add Route failed]"));
    EXPECT_TRUE(log.has("[Restore Route][reason:restore Route fail]"));
    EXPECT_EQ(fake.host.table.size(), original.size() - 1) << "the other route came back";
    EXPECT_EQ(g_pstDelRouteHead, nullptr) << "every node is tried and freed";
    // The failed route is not kept for another try: its node is gone, so a second restore has no
    // work and reports success.
    EXPECT_EQ(ROUTE_Restore_RouteTable(), 0u) << "nothing is left to undo";
}

TEST_F(RouteJournal, AddWithRetriesStopsAfterTwentyFailures) {
    const auto r = route("198.18.6.0", "255.255.255.0", "198.18.0.1", "en0");
    fake.host.failing_adds = 25;
    EXPECT_EQ(ROUTE_Add_Route_Ex(&r), 1u);
    // 25 planned failures less 20 attempts leaves 5, which shows that the loop stopped at its
    // limit and not on a success.
    EXPECT_EQ(fake.host.failing_adds, 5);
    EXPECT_EQ(log.count("[Add route][begin]"), 20u);
    // Three failures and then a success make four attempts. The log is cleared first because the
    // count would otherwise include the 20 above.
    fake.host.failing_adds = 3;
    log.clear();
    EXPECT_EQ(ROUTE_Add_Route_Ex(&r), 0u);
    EXPECT_EQ(log.count("[Add route][begin]"), 4u);
    // The failed attempts leave nothing in the journal; the route is recorded once, when it is
    // created.
    EXPECT_EQ(journal_size(g_pstAddRouteHead), 1u);
}

TEST_F(RouteJournal, UnusableEntriesNeverReachTheHost) {
    struct Case {
        const char *what;
        ROUTE_ENTRY_S entry;
        const char *line;
    };
    auto unterminated = route("198.18.6.0", "255.255.255.0", "198.18.0.1", "");
    // Fills the whole array, leaving no terminating zero, so a check that ran to the terminator
    // would read past the field.
    std::memset(unterminated.szIfName, 'x', sizeof unterminated.szIfName);
    const std::vector<Case> cases = {
        {"mask with a hole", route("198.18.6.0", "255.0.255.0", "198.18.0.1", "en0"),
         "is not contiguous"},
        {"slash", route("198.18.6.0", "255.255.255.0", "198.18.0.1", "en/0"), "refused"},
        {"space", route("198.18.6.0", "255.255.255.0", "198.18.0.1", "en 0"), "refused"},
        {"quote", route("198.18.6.0", "255.255.255.0", "198.18.0.1", "en\"0"), "refused"},
        {"leading dash", route("198.18.6.0", "255.255.255.0", "198.18.0.1", "-en0"), "refused"},
        {"command", route("198.18.6.0", "255.255.255.0", "198.18.0.1", "$(reboot)"), "refused"},
        {"sixteen characters",
         route("198.18.6.0", "255.255.255.0", "198.18.0.1", "abcdefghijklmnop"), "longer than 15"},
        {"no terminator", unterminated, "longer than 15"},
    };
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(ROUTE_Add_Route(&c.entry), 1u) << c.what;
        EXPECT_EQ(ROUTE_Add_Route_Ex(&c.entry), 1u) << c.what;
        // One attempt from ROUTE_Add_Route and one from ROUTE_Add_Route_Ex. If the second retried
        // a refused entry up to its limit, the count would be 21.
        EXPECT_EQ(log.count("[Add route][begin]"), 2u)
            << c.what << ": refused at once, not retried";
        EXPECT_EQ(ROUTE_Del_Route(&c.entry), 1u) << c.what;
        EXPECT_EQ(ROUTE_Del_Route_Append(&c.entry), 1u) << c.what;
        EXPECT_TRUE(log.has(c.line)) << c.what << "\n" << log.dump();
        // Shows that the refusal comes before the step that logs the command, not from the host
        // turning the change down.
        EXPECT_FALSE(log.has("[dns cmd][cmd is")) << c.what << ": no change was started";
    }
    EXPECT_TRUE(fake.host.changes.empty());
    // A null entry is an ordinary failure with result 1 in each of these functions, not a crash.
    EXPECT_EQ(ROUTE_Add_Route(nullptr), 1u);
    EXPECT_EQ(ROUTE_Del_Route(nullptr), 1u);
    EXPECT_EQ(ROUTE_Add_Route_Append(nullptr), 1u);
    EXPECT_EQ(ROUTE_Del_Route_Append(nullptr), 1u);
    EXPECT_EQ(ROUTE_Append_AddList(nullptr), 1u);
}

TEST_F(RouteJournal, ReadingTheTable) {
    ROUTE_ENTRY_S *head = nullptr;
    ASSERT_EQ(ROUTE_Get_CurRoute(&head), 0u);
    std::vector<std::string> seen;
    for (const ROUTE_ENTRY_S *e = head; e != nullptr; e = e->pstNext) {
        seen.push_back(pelk::hostnet::test::describe(*e));
    }
    EXPECT_EQ(seen, original);
    // The list from ROUTE_Get_CurRoute belongs to the caller, who must release it this way. The
    // strings in seen are copies and stay valid.
    EXPECT_EQ(ROUTE_Free_Route(head), 0u);
    fake.host.unreadable = true;
    // A deliberately wrong non-null pointer that must never be followed. The nullptr check below
    // can then pass only if the failed read resets the output, so a caller cannot walk a stale
    // list.
    head = reinterpret_cast<ROUTE_ENTRY_S *>(&seen);
    EXPECT_EQ(ROUTE_Get_CurRoute(&head), 1u);
    EXPECT_EQ(head, nullptr);
    EXPECT_TRUE(log.has("[Get CurRoute failed][reason:table unreadable]"));
    EXPECT_EQ(ROUTE_Get_CurRoute(nullptr), 1u);
}

}  // namespace
