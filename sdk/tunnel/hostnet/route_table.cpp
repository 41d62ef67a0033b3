/*
 * Changes the host's routes and keeps a journal from which the changes can be undone. A request is
 * copied, checked, formatted as a command line for the log and carried out through route_host().
 * The appending variants then store what was really done in one of two global lists, one for
 * created and one for deleted routes, under a shared sequence number. ROUTE_Restore_RouteTable
 * takes both lists over and reverses the steps, newest first. Table snapshots are separate lists
 * that the caller releases with ROUTE_Free_Route.
 */
#include "sdk/tunnel/hostnet/route_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/hostnet/hostnet_hooks.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/route_host.h"

using pelk::hostnet::HostChange;
using pelk::hostnet::route_host;

// Head and tail of a list are null together: append and the restore rely on it. The nodes belong
// to the lists until ROUTE_Restore_RouteTable takes them.
ROUTE_ENTRY_S *g_pstAddRouteHead = nullptr;
ROUTE_ENTRY_S *g_pstAddRouteTail = nullptr;
ROUTE_ENTRY_S *g_pstDelRouteHead = nullptr;
ROUTE_ENTRY_S *g_pstDelRouteTail = nullptr;

namespace {

// Tries of ROUTE_Add_Route_Ex before it gives up.
constexpr int kAddTries = 20;

// Order of the journal's entries across both lists.
uint64_t g_journal_seq = 0;

// What one add or delete came to. Refused: the entry itself is unusable
// (a bad name or mask), so trying again cannot help.
enum class Outcome { Done, Exists, Absent, Failed, Refused };

// Mask 0 alone does not make a default route, since host routes carry it too; the destination must
// be 0 as well.
bool is_default(const ROUTE_ENTRY_S &e) {
    return e.ulDest == 0 && e.ulMask == 0;
}

bool usable(const ROUTE_ENTRY_S &e) {
    if (e.szIfName[0] != '\0' &&
        !HOSTNET_Name_Check(DDM_MOD_ROUTE, "route interface", e.szIfName)) {
        return false;
    }
    if ((e.ulFlags & ROUTE_RTF_HOST) == 0 && ROUTE_Mask_PrefixLen(ROUTE_Addr(e.ulMask)) < 0) {
        DDM_LOG(kRoute, kError, "[%lu][route refused][reason:mask %08x is not contiguous]",
                ROUTE_Addr(e.ulMask));
        return false;
    }
    return true;
}

Outcome of(HostChange c) {
    switch (c) {
        case HostChange::Done:
            return Outcome::Done;
        case HostChange::Exists:
            return Outcome::Exists;
        case HostChange::Absent:
            return Outcome::Absent;
        case HostChange::Failed:
            break;
    }
    return Outcome::Failed;
}

// Runs one change on the host under the caller's bracket, logged with its
// command line.
Outcome apply(const char *text, bool add, ROUTE_ENTRY_S &e) {
    // Starts as Failed, so a change that is never run is reported as failed.
    HostChange result = HostChange::Failed;
    std::string why;
    (void)NETF_RunChange(text, [&] {
        result = add ? route_host().add_route(e, why) : route_host().delete_route(e, why);
        // Exists and Absent count as success for the runner: the host already is in the wanted
        // state.
        return result != HostChange::Failed;
    });
    if (result == HostChange::Failed) {
        DDM_LOG(kRoute, kError, "[%lu][Route change failed][reason:%s][%s]", why.c_str(), text);
    }
    return of(result);
}

void log_not_needed(const char *what, const char *text) {
    DDM_LOG(kRoute, kDebug, "[%lu][%s][%s: nothing to change]", what, text);
}

// Does not check the entry itself, so both callers run usable first. A cloned route reports Exists
// without touching the host, which also keeps it out of the journal.
Outcome add_default(ROUTE_ENTRY_S &e) {
    if ((e.ulFlags & ROUTE_RTF_WASCLONED) != 0) {
        return Outcome::Exists;
    }
    ROUTE_MarkMonitorOn();
    char cmd[ROUTE_CMD_SIZE];
    if (ROUTE_Format_Cmd(RouteCmdKind::AddDefault, &e, cmd, sizeof cmd) != 0) {
        return Outcome::Refused;
    }
    const Outcome o = apply(cmd, true, e);
    if (o == Outcome::Done) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add default route][+++%s  flags is %08x succeed]", cmd,
                e.ulFlags);
    } else if (o == Outcome::Exists) {
        log_not_needed("Add default route", cmd);
    }
    return o;
}

// Adds the route; `e` returns what the host was given.
Outcome add_route(ROUTE_ENTRY_S &e) {
    DDM_LOG(kRoute, kDebug, "[%lu][Add route][begin]");
    if (!usable(e)) {
        return Outcome::Refused;
    }
    // Lives until the function returns and so covers the host change below. It is opened after the
    // check, so a refused entry never gets that far.
    const CauzBracket bracket;
    ROUTE_MarkMonitorOn();
    if (is_default(e)) {
        const Outcome o = add_default(e);
        DDM_LOG(kRoute, kDebug, "[%lu][Add route][add default route end]");
        return o;
    }
    if ((e.ulFlags & ROUTE_RTF_WASCLONED) != 0) {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route][no need add]");
        return Outcome::Exists;
    }
    char cmd[ROUTE_CMD_SIZE];
    if (ROUTE_Format_Cmd(RouteCmdKind::Add, &e, cmd, sizeof cmd) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Add route failed][reason:link-level gateway past its record]");
        return Outcome::Refused;
    }
    const Outcome o = apply(cmd, true, e);
    if (o == Outcome::Done) {
        DDM_LOG(kRoute, kDebug, "[%lu][+++%s  flags is %08x succeed]", cmd, e.ulFlags);
    } else if (o == Outcome::Exists) {
        log_not_needed("Add route", cmd);
    } else {
        DDM_LOG(kRoute, kDebug, "[%lu][Add route][open cmd error]");
    }
    return o;
}

Outcome del_default(ROUTE_ENTRY_S &e) {
    ROUTE_MarkMonitorOn();
    char cmd[ROUTE_CMD_SIZE];
    if (ROUTE_Format_Cmd(RouteCmdKind::DeleteDefault, &e, cmd, sizeof cmd) != 0) {
        return Outcome::Refused;
    }
    const Outcome o = apply(cmd, false, e);
    if (o == Outcome::Done) {
        DDM_LOG(kRoute, kInfo, "[%lu][Delete default route][---%s  flags is %08x succeed]", cmd,
                e.ulFlags);
    } else if (o == Outcome::Absent) {
        log_not_needed("Delete default route", cmd);
    }
    return o;
}

// Unlike add_route, this does not turn cloned routes away; ROUTE_Ensure_ExitRoute needs that to
// clear them.
Outcome del_route(ROUTE_ENTRY_S &e) {
    DDM_LOG(kRoute, kDebug, "[%lu][Delete route][begin]");
    if (!usable(e)) {
        return Outcome::Refused;
    }
    const CauzBracket bracket;
    ROUTE_MarkMonitorOn();
    char cmd[ROUTE_CMD_SIZE];
    if (ROUTE_Format_Cmd(RouteCmdKind::Delete, &e, cmd, sizeof cmd) != 0) {
        DDM_LOG(kRoute, kError,
                "[%lu][Delete route failed][reason:link-level gateway past its record]");
        return Outcome::Refused;
    }
    // The two command forms of a default route name one kernel route: the
    // default-route form removes it, the general one is only logged.
    const bool dflt = is_default(e) && (e.ulFlags & ROUTE_RTF_WASCLONED) == 0;
    const Outcome o = dflt ? del_default(e) : apply(cmd, false, e);
    if (o == Outcome::Done) {
        DDM_LOG(kRoute, kDebug, "[%lu][---%s  flags is %08x succeed]", cmd, e.ulFlags);
    } else if (o == Outcome::Absent) {
        log_not_needed("Delete route", cmd);
    } else {
        DDM_LOG(kRoute, kDebug, "[%lu][Delete route][open cmd error]");
    }
    return o;
}

// Copies the entry into a node owned by the list. The counter is shared by both lists, so an add,
// a delete and another add get 1, 2 and 3 and their order can be rebuilt later. If the allocation
// fails, list and counter are unchanged.
uint32_t append(const ROUTE_ENTRY_S &e, ROUTE_ENTRY_S *&head, ROUTE_ENTRY_S *&tail) {
    auto *node = new (std::nothrow) ROUTE_ENTRY_S(e);
    if (node == nullptr) {
        return 1;
    }
    node->pstNext = nullptr;
    node->stHost.ullSeq = ++g_journal_seq;
    if (tail == nullptr) {
        head = node;
    } else {
        tail->pstNext = node;
    }
    tail = node;
    return 0;
}

}  // namespace

// Copies the host's routes into a list the caller owns, in the order they were read. A failure
// midway frees the partial list and leaves the head null; an empty table is a success with a null
// head.
uint32_t ROUTE_Get_CurRoute(ROUTE_ENTRY_S **head) {
    if (head == nullptr) {
        return 1;
    }
    *head = nullptr;
    std::vector<ROUTE_ENTRY_S> routes;
    std::string why;
    if (!route_host().read_routes(routes, why)) {
        DDM_LOG(kRoute, kError, "[%lu][Get CurRoute failed][reason:%s]", why.c_str());
        return 1;
    }
    ROUTE_ENTRY_S *tail = nullptr;
    for (const ROUTE_ENTRY_S &r : routes) {
        auto *node = new (std::nothrow) ROUTE_ENTRY_S(r);
        if (node == nullptr) {
            DDM_LOG(kRoute, kError, "[%lu][Get CurRoute failed][reason:malloc error]");
            ROUTE_Free_Route(*head);
            *head = nullptr;
            return 1;
        }
        node->pstNext = nullptr;
        if (tail == nullptr) {
            *head = node;
        } else {
            tail->pstNext = node;
        }
        tail = node;
    }
    return 0;
}

uint32_t ROUTE_Free_Route(ROUTE_ENTRY_S *head) {
    while (head != nullptr) {
        // The link must be saved first, because the next line clears the record.
        ROUTE_ENTRY_S *next = head->pstNext;
        *head = {};
        delete head;
        head = next;
    }
    return 0;
}

uint32_t ROUTE_Add_Route(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    // The work is done on a copy, since the host layer takes the entry by reference and the
    // caller's is const.
    ROUTE_ENTRY_S e = *entry;
    const Outcome o = add_route(e);
    return o == Outcome::Done || o == Outcome::Exists ? 0 : 1;
}

uint32_t ROUTE_Add_DefaultRoute(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    ROUTE_ENTRY_S e = *entry;
    if (!usable(e)) {
        return 1;
    }
    const Outcome o = add_default(e);
    return o == Outcome::Done || o == Outcome::Exists ? 0 : 1;
}

uint32_t ROUTE_Del_Route(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    ROUTE_ENTRY_S e = *entry;
    // An absent route counts as a failure here, whereas the add functions accept one that already
    // exists.
    return del_route(e) == Outcome::Done ? 0 : 1;
}

uint32_t ROUTE_Del_DefaultRoute(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    ROUTE_ENTRY_S e = *entry;
    if (!usable(e)) {
        return 1;
    }
    // A cloned default route is reported as deleted without any change on the host.
    if ((e.ulFlags & ROUTE_RTF_WASCLONED) != 0) {
        return 0;
    }
    return del_default(e) == Outcome::Done ? 0 : 1;
}

uint32_t ROUTE_Append_AddList(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    if (append(*entry, g_pstAddRouteHead, g_pstAddRouteTail) != 0) {
        DDM_LOG(kRoute, kError, "[%lu][add route list failed][reason:to list failed]");
        return 1;
    }
    return 0;
}

uint32_t ROUTE_Append_DelList(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    return append(*entry, g_pstDelRouteHead, g_pstDelRouteTail);
}

uint32_t ROUTE_Add_Route_Append(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    ROUTE_ENTRY_S e = *entry;
    switch (add_route(e)) {
        case Outcome::Done:
            // Records the working copy rather than the caller's entry, so that a later delete
            // names the route as the host was given it.
            return ROUTE_Append_AddList(&e);
        // Success, but not journaled: the route was there before, and a restore must not delete a
        // route that this call did not create.
        case Outcome::Exists:
            return 0;
        default:
            return 1;
    }
}

// Like ROUTE_Add_Route_Append, but repeats a failed change up to kAddTries times, without a pause.
uint32_t ROUTE_Add_Route_Ex(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    for (int i = 0; i < kAddTries; ++i) {
        // A fresh copy each time, so nothing a failed try wrote into the entry carries over.
        ROUTE_ENTRY_S e = *entry;
        const Outcome o = add_route(e);
        if (o == Outcome::Done) {
            return ROUTE_Append_AddList(&e);
        }
        if (o == Outcome::Exists) {
            return 0;
        }
        if (o == Outcome::Refused) {
            break;
        }
    }
    return 1;
}

uint32_t ROUTE_Del_Route_Append(const ROUTE_ENTRY_S *entry) {
    if (entry == nullptr) {
        return 1;
    }
    ROUTE_ENTRY_S e = *entry;
    // Only a delete that really happened is recorded; otherwise a restore would add a route that
    // was never removed.
    if (del_route(e) != Outcome::Done) {
        DDM_LOG(kRoute, kWarn, "[%lu][del route to %08x failed]", ROUTE_Addr(e.ulDest));
        return 1;
    }
    return ROUTE_Append_DelList(&e);
}

// Merges both lists into one sequence, undoes each step and frees its node. A failed step does not
// stop the others, but makes the result 1. Since the lists are emptied first, a failed step is not
// tried again by a later call.
uint32_t ROUTE_Restore_RouteTable() {
    struct Step {
        ROUTE_ENTRY_S *node;
        bool created;  // true: the client created it, so it is deleted
    };
    std::vector<Step> steps;
    for (ROUTE_ENTRY_S *n = g_pstAddRouteHead; n != nullptr; n = n->pstNext) {
        steps.push_back({n, true});
    }
    for (ROUTE_ENTRY_S *n = g_pstDelRouteHead; n != nullptr; n = n->pstNext) {
        steps.push_back({n, false});
    }
    // From here the nodes are reachable only through steps.
    g_pstAddRouteHead = g_pstAddRouteTail = nullptr;
    g_pstDelRouteHead = g_pstDelRouteTail = nullptr;
    if (steps.empty()) {
        return 0;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Restore Route][begin]");
    // Newest first: a route added through a gateway that an earlier step
    // moved comes off before that step is undone, and a route that was
    // added and later removed again is back to absent at the end.
    std::sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) {
        // Suppose route A was added (1), B deleted (2) and C added (3). The undo deletes C, adds B
        // back and then deletes A. Working through one list after the other would lose this
        // interleaving.
        return a.node->stHost.ullSeq > b.node->stHost.ullSeq;
    });
    bool failed = false;
    for (const Step &s : steps) {
        ROUTE_ENTRY_S e = *s.node;
        e.pstNext = nullptr;
        if (s.created) {
            const Outcome o = del_route(e);
            // A route that has already vanished is as good as deleted, just as an existing one is
            // as good as restored below. Both calls bypass the journal, so undoing records nothing
            // new.
            if (o != Outcome::Done && o != Outcome::Absent) {
                DDM_LOG(kRoute, kWarn, "[%lu][Restore Route failed][reason:Del Route failed]");
                failed = true;
            }
        } else {
            const Outcome o = add_route(e);
            if (o != Outcome::Done && o != Outcome::Exists) {
                DDM_LOG(kRoute, kError, "[%lu][Restore Route failed][reason:Add Route failed]");
                failed = true;
            }
        }
        // ROUTE_Free_Route frees a whole chain. Without this cut it would also free nodes that
        // later steps still use.
        s.node->pstNext = nullptr;
        ROUTE_Free_Route(s.node);
    }
    if (failed) {
        DDM_LOG(kRoute, kWarn, "[%lu][Restore Route][reason:restore Route fail]");
        return 1;
    }
    DDM_LOG(kRoute, kInfo, "[%lu][Restore Route][finish]");
    return 0;
}

uint32_t ROUTE_Equal(uint64_t a, uint64_t b) {
    return ROUTE_Addr(a) == ROUTE_Addr(b) ? 1 : 0;
}

uint32_t ROUTE_LongAddrToStr(uint64_t address, char *text, size_t size) {
    if (text == nullptr) {
        return 1;
    }
    // inet_ntop fails when the buffer is too small, which gives 1; 16 bytes hold the longest
    // address with its terminator.
    const uint32_t a = ROUTE_Addr(address);
    return inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(size)) != nullptr ? 0 : 1;
}

uint32_t ROUTE_BroadCast_Judge(uint64_t address) {
    const uint32_t h = ntohl(ROUTE_Addr(address));
    const uint32_t first = h >> 24;
    uint32_t net;
    if (first >= 1 && first <= 126) {
        net = 0xFF000000u;
    } else if (first >= 128 && first <= 191) {
        net = 0xFFFF0000u;
    } else if (first >= 192 && first <= 223) {
        net = 0xFFFFFF00u;
    } else {
        // First octets 0, 127 and 224 upwards have no such net; the full mask makes the result 0
        // for all of them.
        net = 0xFFFFFFFFu;
    }
    return (h | net) == 0xFFFFFFFFu ? 0 : 1;
}

int32_t ROUTE_Test_NetCollision(uint64_t addr1, uint64_t mask1, uint64_t addr2, uint64_t mask2) {
    const uint32_t a1 = ntohl(ROUTE_Addr(addr1));
    const uint32_t a2 = ntohl(ROUTE_Addr(addr2));
    const uint32_t m1 = mask1 == 0 ? 0xFFFFFFFFu : ntohl(ROUTE_Addr(mask1));
    const uint32_t m2 = mask2 == 0 ? 0xFFFFFFFFu : ntohl(ROUTE_Addr(mask2));
    const int ones1 = std::popcount(m1);
    const int ones2 = std::popcount(m2);
    // Two nets overlap exactly when their addresses agree under the shorter prefix.
    const uint32_t wide = ones1 <= ones2 ? m1 : m2;
    if ((a1 & wide) != (a2 & wide)) {
        return -1;
    }
    if (ones1 > ones2) {
        return 4;
    }
    return ones1 == ones2 ? 5 : 3;
}

int32_t ROUTE_Mask_PrefixLen(uint32_t mask) {
    const uint32_t h = ntohl(mask);
    const uint32_t inv = ~h;
    if ((inv & (inv + 1)) != 0) {
        return -1;
    }
    return std::popcount(h);
}
