// The exchange engine on a fake DOI whose step tables add the payloads the
// scripts require: turn taking by step parity, finalization, the kept last
// message, the death event, script refusals before the step table, failing
// steps, finalize chaining, nonces, and the recursive exchange lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "sdk/ike/exchange/ike_cookie.h"
#include "sdk/ike/exchange/ike_doi.h"
#include "sdk/ike/exchange/ike_exchange.h"
#include "sdk/ike/message/ike_message.h"
#include "sdk/ike/timer/ike_timer.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_random.h"

namespace {

using namespace ike;

// Appends a payload whose content is left as the allocator gave it, since the engine tests look at
// types and lengths. The buffer is not freed here: it goes with the message. The default of 8
// bytes feeds the header length check below.
void Add(message *msg, uint8_t type, uint32_t size = 8) {
    uint8_t *b = message_buffer_alloc(size);
    ASSERT_EQ(message_add_payload(msg, type, b, size, true), 0);
}

// What the fake DOI's steps saw and did.
struct Trace {
    std::vector<int> sent_steps;
    std::vector<int> recv_steps;
    // Messages handed to the send hook stay here until TearDown frees them. A test that frees one
    // itself must take it off the list first, or it would be freed twice.
    std::vector<message *> sent;
    // Pointers noted for the record and not owned. The message may be gone after the run, so they
    // should not be followed.
    std::vector<std::pair<const message *, int>> dropped;
    // -1 matches no step number, so by default no step fails.
    int fail_at_step = -1;
    // Holds the fail argument of the latest finalization; -1 means there has been none.
    int finalized = -1;
    int finalize_calls = 0;
};
// Global because the DOI steps and the engine hooks are plain function pointers with no argument
// for test state. SetUp resets it for each test.
Trace g_trace;

// Payloads a sending step adds, by exchange type and step.
void AddForStep(message *msg) {
    exchange *ex = msg->exchange;
    // In type 2 the steps come in pairs, one per direction: 0 and 1 carry SA, 2 and 3 the key
    // exchange and nonce, 4 and 5 ID and HASH. A type other than 2 or 4 gets no payloads at all,
    // which the quick-mode test below relies on to be refused.
    if (ex->type == 2) {
        switch (ex->step) {
            case 0:
            case 1:
                Add(msg, ISAKMP_PAYLOAD_SA);
                break;
            case 2:
            case 3:
                Add(msg, ISAKMP_PAYLOAD_KEY_EXCH);
                Add(msg, ISAKMP_PAYLOAD_NONCE);
                break;
            default:
                Add(msg, ISAKMP_PAYLOAD_ID);
                Add(msg, ISAKMP_PAYLOAD_HASH);
                break;
        }
    } else if (ex->type == 4) {
        if (ex->step == 0) {
            Add(msg, ISAKMP_PAYLOAD_SA);
            Add(msg, ISAKMP_PAYLOAD_KEY_EXCH);
            Add(msg, ISAKMP_PAYLOAD_NONCE);
            Add(msg, ISAKMP_PAYLOAD_ID);
        } else {
            Add(msg, ISAKMP_PAYLOAD_HASH);
        }
    }
}

// Serves as both the initiator and the responder callback of the fake DOI, so it works out its
// role from the exchange. It adds payloads when sending and marks them when receiving.
int Step(message *msg) {
    exchange *ex = msg->exchange;
    // The initiator sends on even steps and the responder on odd ones. With initiator 1, step 0
    // gives 0 != 1, so it sends, and step 1 gives 1 != 1, so it receives. With initiator 0 the
    // same steps come out the other way round.
    bool sending = (ex->step & 1) != ex->initiator;
    // Fails before anything is recorded or added, so a failed step leaves no entry in sent_steps
    // or recv_steps.
    if (ex->step == g_trace.fail_at_step) {
        return -1;
    }
    if (sending) {
        g_trace.sent_steps.push_back(ex->step);
        AddForStep(msg);
    } else {
        g_trace.recv_steps.push_back(ex->step);
        // Marks every payload as dealt with, as exchange_save_nonce does for the nonce it takes.
        for (auto &list : msg->payloads) {
            for (payload &p : list) {
                p.flags |= PL_MARK;
            }
        }
    }
    return 0;
}

// Supplies a script for quick mode alone. Null for the other types doesn't refuse them: types 2
// and 4 run under this DOI in the tests below.
const int16_t *FakeScript(uint8_t type) {
    return type == 32 ? script_quick_mode : nullptr;
}

// Value initialization leaves the callbacks that are not set here null. The object is static
// because doi_register receives its address again in every SetUp.
doi g_fake = [] {
    doi d{};
    d.id = 1;
    d.exchange_size = 184;
    d.exchange_script = FakeScript;
    d.initiator = Step;
    d.responder = Step;
    return d;
}();

// Takes over the message in place of a transport. Nothing is transmitted, so a test that needs the
// effects of a transmission calls message_post_send itself.
void Sent(message *msg) {
    g_trace.sent.push_back(msg);
}

void Dropped(const message *msg, int notify) {
    g_trace.dropped.emplace_back(msg, notify);
}

// A fail of 0 reports a completed exchange; the death timer reports 1. The separate count lets
// tests notice a callback that runs twice.
void Finalized(void *arg, int fail) {
    g_trace.finalized = fail;
    g_trace.finalize_calls++;
    (void)arg;
}

class IkeExchange : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        // Read before the engine is initialized, so TearDown must give back the exchange table and
        // the timer events as well before the balance can match.
        free_before_ = pelk::ipsc::EngineMemoryFree();
        g_trace = Trace{};
        timer_init();
        exchange_init();
        doi_init();
        doi_register(&g_fake);
        isakmp_doi_init();
        exchange_send_hook = Sent;
        exchange_drop_hook = Dropped;
    }
    void TearDown() override {
        for (message *m : g_trace.sent) {
            message_free(m);
        }
        // Frees the exchanges still filed in the table, which is why many tests leave theirs
        // behind. An exchange that is no longer in the table has to be released by the test.
        exchange_tab_free();
        timer_events_free();
        EXPECT_EQ(pelk::ipsc::EngineMemoryFree(), free_before_) << "memory leaked";
    }

    // Creates an exchange under the fake DOI, files it and attaches the counting callback. The
    // cookie is set before exchange_enter because exchanges are filed and looked up by it.
    exchange *Start(int phase, uint8_t type, int initiator = 1) {
        exchange *ex = exchange_create(phase, initiator, 1, type);
        EXPECT_NE(ex, nullptr);
        ex->cookies[0] = 0x42;
        exchange_enter(ex);
        exchange_add_finalization(ex, Finalized, nullptr);
        return ex;
    }
    // Builds a message as if it had arrived for ex, with the payloads in the given order. Once it
    // goes to exchange_run the engine owns it, and the tests don't free it.
    message *Received(exchange *ex, std::initializer_list<uint8_t> types) {
        message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
        m->exchange = ex;
        (void)message_setup_header(m, ex->type, 0, ex->message_id);
        for (uint8_t t : types) {
            Add(m, t);
        }
        return m;
    }

    // Must stay declared above use_: members are constructed in declaration order, and use_ takes
    // this clock's address.
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

// One arrival moves the exchange by two steps: the run handles the receiving step and goes
// straight on to send the next message. So the step goes 1, 3, 5, and the last receipt finishes
// the exchange with nothing left to send.
TEST_F(IkeExchange, MainModeInitiatorSendsOnEvenStepsAndFinalizesOnReceiptAtEnd) {
    exchange *ex = Start(1, 2);
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    EXPECT_EQ(ex->step, 1);
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_SA}));
    EXPECT_EQ(ex->step, 3);
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE}));
    EXPECT_EQ(ex->step, 5);
    EXPECT_EQ(g_trace.finalize_calls, 0);
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH}));
    EXPECT_EQ(g_trace.sent_steps, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(g_trace.recv_steps, (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(g_trace.finalize_calls, 1);
    EXPECT_EQ(g_trace.finalized, 0);
    ASSERT_EQ(g_trace.sent.size(), 3u);
    // The header of every sent message carries the exchange and a length
    // that covers its payloads.
    const message *m = g_trace.sent[1];
    EXPECT_EQ(field_get_num(&isakmp_hdr_fld[HDR_EXCH_TYPE], m->parts[0].buf), 2u);
    // 28 bytes of header plus two payloads of 8 bytes, the key exchange and nonce added at step 2.
    EXPECT_EQ(field_get_num(&isakmp_hdr_fld[HDR_LENGTH], m->parts[0].buf), 28u + 16u);
    EXPECT_EQ(m->parts[0].buf[0], 0x42);
    // The cookie byte from Start followed by zeros would match the exchange if it were still
    // filed.
    const uint8_t hdr[28] = {0x42};
    EXPECT_EQ(exchange_lookup(hdr, 0), nullptr);  // freed on finalization
}

TEST_F(IkeExchange, AggressiveThirdMessageIsKeptAndFinalizesAfterFirstTransmission) {
    exchange *ex = Start(1, 4);
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    // Step 1 receives this message and step 2 sends the closing HASH in the same run, so two
    // messages have been sent although the second is the third of the exchange.
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE,
                               ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH}));
    ASSERT_EQ(g_trace.sent.size(), 2u);
    message *third = g_trace.sent[1];
    // An initiator that sends last can't learn from an answer that its message arrived. The
    // message is therefore kept, and finalization waits for the first transmission.
    EXPECT_EQ(third->flags & (MSG_LAST | MSG_KEEP), MSG_LAST | MSG_KEEP);
    EXPECT_EQ(g_trace.finalize_calls, 0);
    EXPECT_EQ(message_post_send(third), 0);  // first transmission done
    EXPECT_EQ(g_trace.finalize_calls, 1);
    EXPECT_EQ(g_trace.finalized, 0);
    EXPECT_EQ(message_post_send(third), 0);  // hooks run once
    EXPECT_EQ(g_trace.finalize_calls, 1);
    // The keeper's reference holds the record until the message goes.
    EXPECT_EQ(ex->references, 1u);
    // Taken off the list first, because TearDown frees whatever is still there.
    g_trace.sent.pop_back();
    message_free(third);
    exchange_release(ex);
}

// An unfinished exchange must be finalized with fail 1 after 60 seconds in phase 1 and after 50 in
// the other phases tried.
TEST_F(IkeExchange, DeathAfterSixtyAndFiftySeconds) {
    struct Case {
        int phase;
        uint32_t seconds;
    } cases[] = {{1, 60}, {2, 50}, {15, 50}};
    for (const Case &c : cases) {
        g_trace.finalize_calls = 0;
        exchange *ex = Start(c.phase, c.phase == 1 ? 2 : 32);
        (void)ex;
        // Stops one second short, at 59000 ms for phase 1, to show that nothing fires early. The
        // next 1000 ms reach the limit exactly.
        clock_.Advance((c.seconds - 1) * 1000ull);
        timer_handle_expirations();
        EXPECT_EQ(g_trace.finalize_calls, 0) << c.phase;
        clock_.Advance(1000);
        timer_handle_expirations();
        EXPECT_EQ(g_trace.finalize_calls, 1) << c.phase;
        EXPECT_EQ(g_trace.finalized, 1) << c.phase;
        // The death event fires once and leaves nothing in the timer queue for the dead exchange.
        EXPECT_EQ(timer_event_count(), 0u);
    }
}

// The responder is due to receive at step 0, but the message lacks the HASH its script requires.
// The script check has to drop it before the DOI callback runs, so recv_steps stays empty and the
// step doesn't move.
TEST_F(IkeExchange, QuickModeWithoutHashIsMalformedBeforeTheStepTable) {
    exchange *ex = Start(2, 32, 0);
    message *m = Received(ex, {ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_NONCE});
    exchange_run(m);
    ASSERT_EQ(g_trace.dropped.size(), 1u);
    EXPECT_EQ(g_trace.dropped[0].second, 16);
    EXPECT_TRUE(g_trace.recv_steps.empty());
    EXPECT_EQ(ex->step, 0);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, 3, "requires missing HASH"));
}

// A failed receiving step changes neither the step nor the script position, so a later good
// message can be handled at the same step.
TEST_F(IkeExchange, FailingStepLeavesExchangeWhereItWas) {
    exchange *ex = Start(1, 2);
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    const int16_t *pc = ex->exch_pc;
    g_trace.fail_at_step = 1;
    message *bad = Received(ex, {ISAKMP_PAYLOAD_SA});
    exchange_run(bad);
    EXPECT_EQ(ex->step, 1);
    EXPECT_EQ(ex->exch_pc, pc);
    // The message was stored before its step ran, so the exchange holds it even though the step
    // failed, and the test must not free it.
    EXPECT_EQ(ex->last_received, bad);
    g_trace.fail_at_step = -1;
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_SA}));
    // The retry receives at step 1 and sends at step 2, which leaves the exchange waiting at step
    // 3.
    EXPECT_EQ(ex->step, 3);
}

// A sending step that fails leaves the exchange on its own turn. A message
// that arrives then only gives the retried reply its exchange and SA: it
// ends with the run, and the exchange keeps the answer it accepted before.
TEST_F(IkeExchange, MessageArrivingOnOwnTurnEndsWithTheRun) {
    exchange *ex = Start(1, 2);
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    message *accepted = Received(ex, {ISAKMP_PAYLOAD_SA});
    // The receiving step 1 succeeds and the reply at step 2 fails in the same run, so the exchange
    // stops at 2 with a single message sent.
    g_trace.fail_at_step = 2;
    exchange_run(accepted);
    EXPECT_EQ(ex->step, 2);
    EXPECT_EQ(ex->last_received, accepted);
    EXPECT_EQ(g_trace.sent.size(), 1u);
    g_trace.fail_at_step = -1;
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE}));
    // This run sends the outstanding step 2 and stops at 3. The arrival is not taken as the input
    // of step 3, although its payloads would fit.
    EXPECT_EQ(ex->step, 3);
    EXPECT_EQ(ex->last_received, accepted);
    EXPECT_EQ(g_trace.sent_steps, (std::vector<int>{0, 2}));
    ASSERT_EQ(g_trace.sent.size(), 2u);
    EXPECT_EQ(g_trace.sent[1]->exchange, ex);
    // The engine's memory balance in TearDown shows the arrival ended.
}

TEST_F(IkeExchange, UnknownDoiAndLookups) {
    // No DOI is registered under 7, so creation fails with a log line.
    EXPECT_EQ(exchange_create(1, 1, 7, 2), nullptr);
    EXPECT_TRUE(
        log_.Has(IPSC_LOG_MOD_IKE, 3, "[Create exchange failed][reason:invalid parameter]"));
    // 257 is 0x101 and finds the DOI with id 1: the lookup uses the low byte alone.
    ASSERT_NE(doi_lookup(257), nullptr);
    EXPECT_EQ(doi_lookup(257)->id, 1);
    // Id 0 comes from the init calls in SetUp, not from the fake DOI.
    EXPECT_EQ(doi_lookup(0)->id, 0);
    exchange *ex = Start(2, 32);
    ex->message_id[0] = 9;
    exchange_free(ex);  // not filed under the new id: unlinks by its old bucket
    exchange *p2 = exchange_create(2, 1, 1, 32);
    p2->cookies[3] = 7;
    p2->message_id[1] = 5;
    exchange_enter(p2);
    uint8_t hdr[28] = {};
    // Cookies fill header bytes 0 to 15 and the message id bytes 20 to 23, so cookies[3] is at 3
    // and message_id[1] at 21.
    hdr[3] = 7;
    hdr[21] = 5;
    EXPECT_EQ(exchange_lookup(hdr, 1), p2);
    // The second argument selects the phase: with 0 the same header must not find a phase 2
    // exchange.
    EXPECT_EQ(exchange_lookup(hdr, 0), nullptr);
    p2->name = string_dup("Gateway");
    // Names match without regard to case, but the phase has to be the right one.
    EXPECT_EQ(exchange_lookup_by_name("gateway", 2), p2);
    EXPECT_EQ(exchange_lookup_by_name("gateway", 1), nullptr);
}

std::vector<int> g_order;

// Freeing an exchange that hasn't finished runs its callbacks with fail 1, in the order they were
// added. Each one pushes its number plus 10, which gives 11, 12 and 13.
TEST_F(IkeExchange, FinalizationsChainInOrderAndReleaseReportsFailure) {
    g_order.clear();
    exchange *ex = exchange_create(1, 1, 1, 2);
    static int one = 1;
    exchange_add_finalization(
        ex, [](void *a, int fail) { g_order.push_back(*static_cast<int *>(a) + 10 * fail); }, &one);
    static int two = 2;
    static int three = 3;
    auto cb = [](void *a, int fail) { g_order.push_back(*static_cast<int *>(a) + 10 * fail); };
    exchange_add_finalization(ex, cb, &two);
    exchange_add_finalization(ex, cb, &three);
    exchange_free(ex);
    EXPECT_EQ(g_order, (std::vector<int>{11, 12, 13}));
}

// An initiator's own nonce belongs in nonce_i and the peer's in nonce_r; swapping them would put
// the nonces into key derivation in the wrong order.
TEST_F(IkeExchange, NoncesLandInTheSlotOfTheirRole) {
    pelk::ipsc::SeededRandom seeded(7);
    pelk::ipsc::ScopedRandom use(&seeded);
    exchange *ex = exchange_create(1, 1, 1, 2);
    message *out = message_alloc(nullptr, ISAKMP_HDR_SZ);
    out->exchange = ex;
    ASSERT_EQ(exchange_gen_nonce(out, 16), 0);
    ASSERT_EQ(ex->nonce_i_len, 16u);
    // parts[0] is the message header, so parts[1] is the nonce payload, and its first 4 bytes are
    // the generic payload header.
    EXPECT_EQ(std::memcmp(ex->nonce_i, out->parts[1].buf + 4, 16), 0);
    message *in = message_alloc(nullptr, ISAKMP_HDR_SZ);
    in->exchange = ex;
    // 4 bytes of payload header and 20 of nonce: the saved length must be 20, not 24.
    uint8_t *n = message_buffer_alloc(4 + 20);
    std::memset(n + 4, 0xab, 20);
    ASSERT_EQ(message_add_payload(in, ISAKMP_PAYLOAD_NONCE, n, 24, true), 0);
    ASSERT_EQ(exchange_save_nonce(in), 0);
    EXPECT_EQ(ex->nonce_r_len, 20u);
    EXPECT_EQ(ex->nonce_r[19], 0xab);
    EXPECT_NE(in->payloads[ISAKMP_PAYLOAD_NONCE].front().flags & PL_MARK, 0u);
    message *empty = message_alloc(nullptr, ISAKMP_HDR_SZ);
    empty->exchange = ex;
    // Just the payload header, so the nonce itself has length zero and must be refused.
    uint8_t *e = message_buffer_alloc(4);
    ASSERT_EQ(message_add_payload(empty, ISAKMP_PAYLOAD_NONCE, e, 4, true), 0);
    EXPECT_EQ(exchange_save_nonce(empty), -1);
    // These messages never went through exchange_run, so no engine path frees them.
    message_free(out);
    message_free(in);
    message_free(empty);
    exchange_free(ex);
}

// A finalize callback starts the next exchange from inside exchange_run on
// the same thread: the lock lets its holder in again.
exchange *g_next = nullptr;

TEST_F(IkeExchange, FinalizeStartsNextExchangeUnderTheSameLock) {
    exchange *ex = Start(1, 4);
    // Joins the callback that Start added, so both run when the exchange finishes. The second one
    // opens a phase 2 exchange while the engine is still finalizing the first.
    exchange_add_finalization(
        ex,
        [](void *, int fail) {
            // Callbacks also run when an exchange fails or is freed early; no follow-up may start
            // then.
            if (fail != 0) {
                return;
            }
            g_next = exchange_create(2, 1, 1, 32);
            exchange_enter(g_next);
            message *m = message_alloc(nullptr, ISAKMP_HDR_SZ);
            m->exchange = g_next;
            exchange_run(m);  // the quick-mode step adds nothing: refused as a DOI error, freed
        },
        nullptr);
    message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
    first->exchange = ex;
    exchange_run(first);
    exchange_run(Received(ex, {ISAKMP_PAYLOAD_SA, ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE,
                               ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH}));
    message *third = g_trace.sent.back();
    {
        // Held here so that exchange_run, called from the callback, meets a lock this thread
        // already owns. With a plain mutex it would block on itself.
        std::lock_guard<std::recursive_mutex> lock(exchange_lock());
        (void)message_post_send(third);
    }
    // The new exchange has no Finalized callback, so its refusal doesn't add to the count.
    EXPECT_EQ(g_trace.finalize_calls, 1);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, 3, "[Run exchange failed][reason:DOI error]"));
    g_trace.sent.pop_back();
    message_free(third);
    exchange_release(ex);
}

// Runs under DOI 0 instead of the fake one. Its responder logs NOTIFY and DELETE as ignored, and
// neither may be reported afterwards as an unexpected payload.
TEST_F(IkeExchange, IsakmpDoiResponderIgnoresNotifyAndDelete) {
    exchange *ex = exchange_create(1, 0, 0, 5);
    ASSERT_NE(ex, nullptr);
    exchange_enter(ex);
    message *m = Received(ex, {ISAKMP_PAYLOAD_NOTIFY});
    uint8_t *d = message_buffer_alloc(12);
    ASSERT_EQ(message_add_payload(m, ISAKMP_PAYLOAD_DELETE, d, 12, true), 0);
    exchange_run(m);
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, 2, "[isakmp responder][got DELETE, ignoring]"));
    EXPECT_TRUE(log_.Has(IPSC_LOG_MOD_IKE, 2, "[isakmp responder][got NOTIFY of type"));
    EXPECT_FALSE(log_.Has(IPSC_LOG_MOD_IKE, 2, "unexpected payload"));
}

// A tick thread fires events while a receive thread runs exchanges, both
// under the exchange lock as the module's entries take it.
std::atomic<int> g_ticks{0};

TEST_F(IkeExchange, TickAndReceiveThreads) {
    std::atomic<bool> done{false};
    std::thread tick([&] {
        while (!done.load()) {
            // Taken anew on each pass, so the receive thread gets its turn between two rounds of
            // the timer.
            std::lock_guard<std::recursive_mutex> lock(exchange_lock());
            timer_handle_expirations();
        }
    });
    std::thread receive([&] {
        for (int i = 0; i < 200; i++) {
            // The event is due at the current time of the manual clock, so the next timer pass can
            // fire it. The clock doesn't move in this test, so the death events stay pending.
            ke_timeval now{};
            (void)ke_gettimeofday(&now);
            timer_add_event(
                "tick", [](void *) { g_ticks.fetch_add(1); }, nullptr, &now);
            exchange *ex = Start(1, 2);
            message *first = message_alloc(nullptr, ISAKMP_HDR_SZ);
            first->exchange = ex;
            // Covers the exchange from the first message to the last, so no timer pass falls
            // between two of its messages.
            std::lock_guard<std::recursive_mutex> lock(exchange_lock());
            exchange_run(first);
            exchange_run(Received(ex, {ISAKMP_PAYLOAD_SA}));
            exchange_run(Received(ex, {ISAKMP_PAYLOAD_KEY_EXCH, ISAKMP_PAYLOAD_NONCE}));
            exchange_run(Received(ex, {ISAKMP_PAYLOAD_ID, ISAKMP_PAYLOAD_HASH}));
        }
        done.store(true);
    });
    receive.join();
    tick.join();
    // The tick thread may see done before it has fired the last events. This pass collects the
    // rest, which makes the count exactly 200.
    timer_handle_expirations();
    EXPECT_EQ(g_ticks.load(), 200);
    EXPECT_EQ(g_trace.finalize_calls, 200);
}

}  // namespace

namespace {

using namespace ike;

class IkeCookie : public ::testing::Test {
protected:
    void SetUp() override {
        pelk::ipsc::StartMemoryForTest();
        timer_init();
        // The third field is a port in network byte order: 1 * 256 + 244 = 500 here, and 5 * 256 +
        // 244 = 1524 for the source.
        g_dst = ike_sockaddr_in{16, 2, {1, 244}, {198, 18, 0, 2}, {}};
        g_src = ike_sockaddr_in{16, 2, {5, 244}, {198, 18, 0, 1}, {}};
    }
    // Removes the renewal event that cookie_init leaves armed, so it can't carry over into the
    // next test.
    void TearDown() override { timer_events_free(); }
    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
};

// Responder cookies have to be repeatable: equal input gives equal bytes as long as the secret
// lives, and a different initiator cookie or a renewed secret gives other bytes.
TEST_F(IkeCookie, ResponderCookiesStayEqualUntilSecretRenewed) {
    cookie_init();
    exchange ex{};
    ex.initiator = 0;
    std::memset(ex.cookies, 0x3c, 8);
    uint8_t a[8] = {};
    uint8_t b[8] = {};
    cookie_gen(&ex, a, sizeof(a));
    cookie_gen(&ex, b, sizeof(b));
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    ex.cookies[0] ^= 1;  // another initiator cookie
    cookie_gen(&ex, b, sizeof(b));
    EXPECT_NE(std::memcmp(a, b, 8), 0);
    // Flips the same bit back, so the later comparisons with a differ in nothing but the secret.
    ex.cookies[0] ^= 1;
    // One second before the renewal the old secret must still be in use; the further 1000 ms below
    // reach it.
    clock_.Advance((COOKIE_RESET_SECONDS - 1) * 1000ull);
    timer_handle_expirations();
    cookie_gen(&ex, b, sizeof(b));
    EXPECT_EQ(std::memcmp(a, b, 8), 0);
    clock_.Advance(1000);
    timer_handle_expirations();  // renews and re-arms
    cookie_gen(&ex, b, sizeof(b));
    EXPECT_NE(std::memcmp(a, b, 8), 0);
    // A single event shows that the renewal arms itself again once and doesn't pile up timers.
    EXPECT_EQ(timer_event_count(), 1u);
}

// With the initiator flag set, two calls with the same exchange must give different cookies,
// unlike the responder's.
TEST_F(IkeCookie, InitiatorCookiesAreFreshAndBadArgumentsRefused) {
    exchange ex{};
    ex.initiator = 1;
    uint8_t a[8] = {};
    uint8_t b[8] = {};
    cookie_gen(&ex, a, sizeof(a));
    cookie_gen(&ex, b, sizeof(b));
    EXPECT_NE(std::memcmp(a, b, 8), 0);
    uint8_t wide[32];
    std::memset(wide, 0xee, sizeof(wide));
    cookie_gen(&ex, wide, sizeof(wide));  // at most the 20 digest bytes
    // Index 20 is the first byte after the digest, so its old fill shows that the 32-byte request
    // was cut to 20.
    EXPECT_EQ(wide[20], 0xee);
    // Created here because this fixture has no recorder of its own.
    pelk::ipsc::LogRecorder log;
    cookie_gen(nullptr, a, 8);
    EXPECT_TRUE(log.Has(IPSC_LOG_MOD_IKE, 3, "[Generate cookie failed][reason:invalid parameter]"));
}

}  // namespace

namespace {

using namespace ike;

TEST_F(IkeExchange, ResponderSetupUpgradeAndActiveLookup) {
    // A received quick-mode header: cookies and message id travel into the
    // new responder exchange, which the header then finds.
    message *in = message_alloc(nullptr, ISAKMP_HDR_SZ);
    uint8_t *h = in->parts[0].buf;
    for (int i = 0; i < 16; i++) {
        h[i] = static_cast<uint8_t>(0x20 + i);
    }
    // Byte 18 of the header is the exchange type, and 32 selects the quick-mode script expected
    // below.
    h[18] = 32;
    h[20] = 0xaa;
    h[23] = 0x55;
    exchange *p2 = exchange_setup_p2(in, 1);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->phase, 2);
    EXPECT_EQ(p2->initiator, 0);
    EXPECT_EQ(p2->type, 32);
    EXPECT_EQ(p2->exch_pc, script_quick_mode);
    // The test never calls exchange_enter for p2, so exchange_setup_p2 has to file it, under the
    // cookies and message id copied from the header.
    EXPECT_EQ(exchange_lookup(h, 1), p2);
    message_free(in);

    // A phase-1 initiator learns the responder cookie from the answer.
    exchange *p1 = exchange_create(1, 1, 1, 2);
    std::memset(p1->cookies, 0x61, 8);
    p1->name = string_dup("peer");
    exchange_enter(p1);
    uint8_t hdr[28] = {};
    std::memset(hdr, 0x61, 8);
    std::memset(hdr + 8, 0x72, 8);
    // The header already has the responder cookie, while p1 is filed with zeros in that half, so
    // the full lookup misses. The lookup by initiator cookie compares the first 8 bytes and finds
    // it.
    EXPECT_EQ(exchange_lookup(hdr, 0), nullptr);
    EXPECT_EQ(exchange_lookup_from_icookie(hdr), p1);
    message *answer = message_alloc(hdr, ISAKMP_HDR_SZ);
    answer->exchange = p1;
    exchange_upgrade_p1(answer);
    // The upgrade must store the responder cookie and file the exchange again, or the full lookup
    // would go on missing it.
    EXPECT_EQ(exchange_lookup(hdr, 0), p1);
    message_free(answer);

    // A lookup for active exchanges leaves out one that hasn't passed its first step, even if name
    // and phase match. Raising the step by hand is enough to make it count.
    EXPECT_EQ(exchange_lookup_active("PEER", 1), nullptr);  // still at step 0
    p1->step = 1;
    EXPECT_EQ(exchange_lookup_active("PEER", 1), p1);
}

}  // namespace
