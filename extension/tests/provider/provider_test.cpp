// The provider against a scripted engine: every branch of the result table,
// the records it hands to the engine byte for byte, the credentials wait,
// the login back-off, the reconnect timer and the stop. Results are played
// the way the adapter posts them; delays run on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "extension/tests/provider/provider_test_kit.h"
#include "extension/tests/provider/scripted_engine.h"
#include "ios_layer/foundation/clock.h"
#include "ios_layer/foundation/dispatch.h"
#include "sdk/adapter/oc_result.h"

namespace pelk::ext::test {
namespace {

using namespace std::chrono_literals;

// The clock is made and installed once for the whole process, on the first call, and is shared by
// the tests that follow. Time therefore moves on from test to test and is never set back here, so
// a test may rely on differences between dates but not on an absolute one.
ios::ManualClock &Clock() {
    static const std::shared_ptr<ios::ManualClock> clock = [] {
        auto c = std::make_shared<ios::ManualClock>();
        (void)ios::set_process_clock(c);
        return c;
    }();
    return *clock;
}

// Results travel as signed decimal text, so the code is cast before it is printed: 0x3000a becomes
// "196618" and 0x40001 becomes "262145". A code with the top bit set would come out negative.
std::string Decimal(uint32_t code) {
    return std::to_string(static_cast<int32_t>(code));
}

// The word is copied out in the host's byte order, and memcpy keeps this valid at an unaligned
// offset. Nothing checks the range, so a test asserts the record's size before it reads from it.
uint32_t Word(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The field's width bounds the search for the terminator, so a field filled to its last byte
// yields the whole field and never runs into the next one. The caller makes sure that at + width
// lies within the record.
std::string Text(const std::vector<uint8_t> &b, size_t at, size_t width) {
    const char *p = reinterpret_cast<const char *>(b.data() + at);
    return std::string(p, strnlen(p, width));
}

// Every byte of [from, to) outside the given text fields and words is zero.
bool ZeroOutside(const std::vector<uint8_t> &b,
                 const std::vector<std::pair<size_t, size_t>> &used) {
    for (size_t i = 0; i < b.size(); ++i) {
        bool in_use = false;
        for (const auto &[at, len] : used) {
            in_use = in_use || (i >= at && i < at + len);
        }
        if (!in_use && b[i] != 0) {
            return false;
        }
    }
    return true;
}

FirstConnResult GoodFirstConnect() {
    FirstConnResult r;
    r.CauthType = 1;
    r.VersionMS = 3;
    r.GatewayListIP = "198.18.0.1";
    r.GatewayListPort = 443;
    r.VpnclientClientName = "client";
    return r;
}

const LinkSelResult kLink{0, "198.18.0.2", 10443};

// A test plays the engine by turns: it waits until the provider's call shows up in script_, then
// posts that step's result through the adapter's free functions, and reads the outcome from the
// provider's state, the app's result item, done_ or the recorded cancels. A result posted before
// its call was seen could overtake the step it answers, hence the waits between them.
class ProviderTest : public ::testing::Test {
protected:
    // The manual clock has to be in place before a provider exists, or its first delays could be
    // dated by another clock. The key is needed because stored passwords are encrypted for the
    // provider; without it profiles would read as having no password.
    void SetUp() override {
        (void)Clock();
        ASSERT_TRUE(home_.has_key());
        script_ = std::make_shared<ScriptedEngine::Script>();
    }
    // The provider goes first, while the script, the completions and the home still exist: as it
    // ends it may still call the engine and complete a start that is pending.
    void TearDown() override { provider_.reset(); }

    // The engine itself moves into the provider and the fixture keeps only the script they share.
    // A test that swaps script_ for a new one must therefore build a new provider afterwards,
    // since an existing one goes on recording into the old script.
    void Make(const std::string &username = "office") {
        ProviderOptions options;
        options.engine = std::make_unique<ScriptedEngine>(script_);
        options.flow = RecordingFlow();
        options.install_crash_handler = false;
        options.log_folder = home_.log_folder();
        // The scripted engine answers no logout unless a test plays it.
        options.end_logout_bound = end_logout_bound_;
        // The assignment builds the new provider before it destroys the old one. Tests that loop
        // over cases reset provider_ at the end of each case, so that two providers are not alive
        // at once.
        provider_ = std::make_unique<RecordedProvider>(std::move(options), username);
    }
    // Handing over a profile is what makes this a start by the app; a start by the system passes
    // none. On return the engine has been asked for the first connect and its answer is still
    // open, so the test decides how the sequence goes on.
    void StartApp(const Dictionary &profile) {
        Make();
        provider_->start_tunnel(profile, done_.start());
        ASSERT_TRUE(WaitCalls("firstConn", 1));
    }
    // The profiles form one keychain item, so a save replaces the whole list. For a system start
    // this must happen before StartSystem, because the provider looks its profile up by name as it
    // starts.
    void StoreProfiles(const ios::Array &profiles) {
        ASSERT_EQ(KeyChainManager::getInstance().save(kVpnInfoKey, Value(profiles)), 0);
    }
    // A start by the system for the configuration named username.
    void StartSystem(const std::string &username = "office") {
        Make(username);
        provider_->start_tunnel(std::nullopt, done_.start());
    }

    // The engine is called from the provider's side while the test reads, so the list is read
    // under the script's lock. The matches are copied in call order, which lets the test inspect a
    // record without holding that lock.
    std::vector<EngineCall> Calls(const std::string &entry) {
        const std::lock_guard lock(script_->mu);
        std::vector<EngineCall> out;
        for (const EngineCall &c : script_->calls) {
            if (c.entry == entry) {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t Count(const std::string &entry) { return Calls(entry).size(); }
    // This is a lower bound, counted since the current script_ was made: asking for 1 returns at
    // once if an earlier round already made the call. Tests that forbid an extra call compare
    // Count exactly after a Settle.
    bool WaitCalls(const std::string &entry, size_t n) {
        return Eventually([&] { return Count(entry) >= n; });
    }
    // With no such call this gives a default EngineCall rather than failing. Tests wait for the
    // call or check the record's size first, since Word and Text need bytes to read.
    EngineCall Last(const std::string &entry) {
        std::vector<EngineCall> calls = Calls(entry);
        return calls.empty() ? EngineCall{} : calls.back();
    }
    // Lets the state queue run what is queued and what that queues.
    ProviderState Settle() {
        (void)provider_->state();
        (void)provider_->state();
        return provider_->state();
    }

    // Moves the manual clock once what the provider has queued has run, and
    // returns once every delayed task that fell due has run too. The timers
    // behind delays fire on their own thread in the order of their dates: a
    // marker due now fires after every timer due before it, so once it has
    // fired their tasks are queued.
    void Advance(ios::Clock::Duration d) {
        // The delays must be registered before time moves. A back-off of 2 s asked for after an
        // advance of 2 s would be dated from the new time and would not fall due, and the test
        // would wait for a login that never comes.
        Settle();
        Clock().advance(d);
        ios::Semaphore fired;
        ios::global_queue().after(ios::Clock::Duration::zero(), [&fired] { fired.signal(); });
        fired.wait();
        Settle();
    }

    // Plays the engine's side of a successful connect up to the tunnel's
    // settings.
    void DriveToLogin() {
        // This stops short of waiting for the login, because what follows depends on the profile:
        // with a readable password the engine gets a logIn, without one an app start waits for
        // credentials and a system start ends with an error. The caller waits for whichever it
        // expects.
        firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
        ASSERT_TRUE(WaitCalls("linkSelConn", 1));
        linkSelResult(MSG_LINKSEL_SUCCESS, &kLink);
    }
    // The counts are taken first and the waits ask for one more, so the helper also serves a
    // second sequence, such as that of a reconnect, where a logIn and a startNem are already on
    // record.
    void DriveToTunnelUp() {
        const size_t logins = Count("logIn");
        const size_t starts = Count("startNem");
        DriveToLogin();
        ASSERT_TRUE(WaitCalls("logIn", logins + 1));
        ssl_login_result(MSG_LOGIN_SUCCESS, 1, 7);
        ASSERT_TRUE(WaitCalls("startNem", starts + 1));
        SettingsArrive();
    }
    // The engine's tunnel task calls the settings callback it was given.
    void HandSettings(uint32_t route_mode) {
        // The callback is copied out under the lock and called after its release, so no provider
        // code runs while the test holds the script's lock. It is null until the provider has
        // registered with the engine, which the assertion reports instead of crashing.
        cnem_setneminfo_fn settings = nullptr;
        {
            const std::lock_guard lock(script_->mu);
            settings = script_->registered.settings;
        }
        ASSERT_NE(settings, nullptr);
        cnemInfo info{};
        info.ulVirtualIP = 0xC612640A;
        info.ulMask = 0xFFFFFF00;
        // The route mode is what a test can recognise later: it comes back as text in the content
        // of the app's tunnel record, so 3 here is expected there as "3".
        info.ulRouteMode = route_mode;
        (void)settings(&info);
    }
    // ... and the start completes.
    void SettingsArrive(uint32_t route_mode = 1) {
        // Completions add up over a test, across cases and reconnects, so the wait is for one more
        // than before the settings were handed over. It accepts a completion with an error as
        // well; callers that care look at last_start.
        const size_t before = done_.start_count();
        // A failed ASSERT inside a helper leaves only that helper. The wrapper makes it end this
        // function too, instead of waiting for a start that cannot complete.
        ASSERT_NO_FATAL_FAILURE(HandSettings(route_mode));
        ASSERT_TRUE(Eventually([&] { return done_.start_count() > before; }));
    }
    // The bridge is a single item that the provider looks at on its poll, so a second write before
    // a poll replaces the first. Nothing is announced: the clock has to advance by the poll
    // interval before the request is taken.
    void WriteCredentials(const Dictionary &request) {
        ASSERT_EQ(KeyChainManager::getInstance().save(kTransBridgeForAppexKey, Value(request)), 0);
    }
    // The user name goes in plain and the password encrypted with the key of home_, the form the
    // provider expects from the login form. The source is "ui" throughout; the type can be varied
    // to show that it does not matter.
    Dictionary UiRequest(const std::string &user, const std::string &password,
                         const std::string &type = "auth") {
        return Dictionary{
            {"source", Value("ui")},
            {"type", Value(type)},
            {"content", Value(Dictionary{{"username", Value(user)},
                                         {"password", Value(home_.Encrypt(password))}})}};
    }
    bool WaitingForCredentials() {
        return Eventually([&] { return provider_->state().waitingForCredentials; });
    }

    ExtensionHome home_;
    std::shared_ptr<ScriptedEngine::Script> script_;
    Completions done_;
    std::unique_ptr<RecordedProvider> provider_;
    // Make copies this into the provider's options, so a test that wants another bound sets it
    // before it starts anything. At zero a provider destroyed with an open session does not hold
    // the test up waiting for a logout.
    std::chrono::milliseconds end_logout_bound_{0};
};

// ---- the result table: the record written for the app ----

TEST_F(ProviderTest, EveryResultWritesTheRecordTheTableGivesIt) {
    StartApp(AppProfile(home_));
    // The expected contents come from the same adapter functions that build the messages. The
    // table therefore checks that the provider passes a content on unchanged and under the right
    // type, not how the adapter formats it.
    const Dictionary first_content = *ios::dictionary_for_key(
        OCResult_FirstConnect(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect()), "content");
    const Dictionary link_content =
        *ios::dictionary_for_key(OCResult_LinkSel(MSG_LINKSEL_SUCCESS, &kLink), "content");
    const Dictionary login_content =
        *ios::dictionary_for_key(OCResult_LogIn(MSG_LOGIN_SUCCESS, 1, 7), "content");
    // An absent content and an empty one are different records: nullopt leaves the key out, while
    // Dictionary{} writes an empty dictionary. Failures of first connect, link selection and login
    // carry the empty one; failed tunnel and password change results carry none.
    auto record = [](const char *type, uint32_t code, std::optional<Dictionary> content) {
        Dictionary d{
            {"source", Value("appex")}, {"type", Value(type)}, {"result", Value(Decimal(code))}};
        if (content) {
            d["content"] = Value(*content);
        }
        return d;
    };
    struct Case {
        const char *name;
        std::function<void()> post;
        std::optional<Dictionary> expected;  // nothing: the item stays as it was
    };
    // The cases run on one provider and in this order, and the results are posted without regard
    // to which step is really due, since the record does not depend on it. The last three must
    // leave the item alone, so they are compared with what the failed password change wrote.
    const std::vector<Case> cases = {
        {"first connect done",
         [] { firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect()); },
         record("firstConnect", MSG_FIRSTCONN_SUCCESS, first_content)},
        {"first connect failed without content",
         [] {
             // The message is written by hand because it must lack the content key. Its result is
             // 0x10001 in decimal, the code of a failed first connect, and the provider is
             // expected to supply the empty content itself.
             sendMessageToOC({{"func", Value("firstConnect_result")}, {"result", Value("65537")}});
         },
         record("firstConnect", MSG_FIRSTCONN_FAILED, Dictionary{})},
        {"link selected", [] { linkSelResult(MSG_LINKSEL_SUCCESS, &kLink); },
         record("linkSel", MSG_LINKSEL_SUCCESS, link_content)},
        {"link selection failed",
         [] { linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr)); },
         record("linkSel", MSG_LINKSEL_FAILED, Dictionary{})},
        {"login done", [] { ssl_login_result(MSG_LOGIN_SUCCESS, 1, 7); },
         record("auth", MSG_LOGIN_SUCCESS, login_content)},
        {"login refused", [] { ssl_login_result(0x3000a, 0, 0); },
         record("auth", 0x3000a, Dictionary{})},
        {"tunnel failed", [] { cnem_start_result(MSG_TUNNEL_START_FAILED); },
         record("cnem", MSG_TUNNEL_START_FAILED, std::nullopt)},
        {"password change failed", [] { ssl_ModifyPWD_result(0x40001); },
         record("modifyPassword", 0x40001, std::nullopt)},
        {"logout", [] { ssl_login_out(SSL_LOGOUT_RESULT); }, std::nullopt},
        {"unknown function",
         [] {
             sendMessageToOC({{"func", Value("other")}, {"result", Value("1")}});
         },
         std::nullopt},
        {"no function",
         [] {
             sendMessageToOC({{"result", Value("65536")}});
         },
         std::nullopt},
    };
    for (const Case &c : cases) {
        // The item is read anew before each post, so a case that must not write is held to the
        // state its predecessor left and not to an empty item.
        const std::optional<Dictionary> before = AppResultItem();
        c.post();
        Settle();
        const std::optional<Dictionary> after = AppResultItem();
        if (c.expected) {
            EXPECT_EQ(after, c.expected) << c.name;
        } else {
            EXPECT_EQ(after, before) << c.name;
        }
    }
}

// ---- the sequence and its records, byte for byte ----

TEST_F(ProviderTest, AppStartRunsTheSequenceWithByteExactRecords) {
    StartApp(AppProfile(home_));
    {
        const std::lock_guard lock(script_->mu);
        EXPECT_EQ(script_->registrations, 1);
        EXPECT_EQ(script_->registered.settings, &RecordingSettings);
        EXPECT_EQ(script_->registered.packets, &DroppingPackets);
    }
    EXPECT_EQ(flow_recorder().host.load(), provider_.get());
    EXPECT_FALSE(provider_->state().isAutoConnect);

    // SslFirstConnInfo: reserved 0 | gateway[256] | list flag, 16 sites of
    // {address[128], port, 0, 0}, count | isSecurity.
    const std::vector<uint8_t> first = Last("firstConn").bytes;
    // The offsets follow from the layout: 4 reserved bytes and the 256 of the gateway put the list
    // flag at 260 and the first site at 264. A site takes 128 + 3 * 4 = 140 bytes, so 16 of them
    // end at 2504, where the count and isSecurity bring the record to 2512.
    ASSERT_EQ(first.size(), 2512u);
    EXPECT_EQ(Word(first, 260), 1u);                 // listFlag
    EXPECT_EQ(Text(first, 264, 128), "198.18.0.1");  // sites[0].address
    EXPECT_EQ(Word(first, 392), 443u);               // sites[0].port
    EXPECT_EQ(Word(first, 2504), 1u);                // siteCount
    EXPECT_EQ(Word(first, 2508), 1u);                // isSecurity
    // The port's pair is 2 bytes long because 443 fits in the two low bytes of a little-endian
    // word. The check also proves that the single gateway field at 4 and the 15 unused sites stay
    // empty.
    EXPECT_TRUE(ZeroOutside(first, {{260, 4}, {264, 10}, {392, 2}, {2504, 4}, {2508, 4}}));

    firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
    ASSERT_TRUE(WaitCalls("linkSelConn", 1));
    // SslLinkSelConnInfo: autoPreferred | address[128] | port.
    const std::vector<uint8_t> link = Last("linkSelConn").bytes;
    // The size is 4 + 128 + 4 bytes. The first word is zero and therefore has no pair in the check
    // below, which makes it part of what must be zero.
    ASSERT_EQ(link.size(), 136u);
    EXPECT_EQ(Word(link, 0), 0u);
    EXPECT_EQ(Text(link, 4, 128), "198.18.0.1");
    EXPECT_EQ(Word(link, 132), 443u);
    EXPECT_TRUE(ZeroOutside(link, {{4, 10}, {132, 2}}));

    linkSelResult(MSG_LINKSEL_SUCCESS, &kLink);
    ASSERT_TRUE(WaitCalls("logIn", 1));
    // SslLogInInfo: five words | plug-in[1024] | gateway[256] | user[384] |
    // password[128] | reserved[32] | reserved[133] | padding.
    const std::vector<uint8_t> login = Last("logIn").bytes;
    // Five words end at 20 and the plug-in text at 1044, then come the gateway up to 1300, the
    // user up to 1684 and the password up to 1812. The reserved 32 and 133 bytes end at 1977, and
    // three bytes of padding round the record up to 1980, a multiple of its word size.
    ASSERT_EQ(login.size(), 1980u);
    EXPECT_EQ(Word(login, 0), 0u);   // checkCert
    EXPECT_EQ(Word(login, 4), 0u);   // authType
    EXPECT_EQ(Word(login, 8), 0u);   // reserved
    EXPECT_EQ(Word(login, 12), 1u);  // loginType
    EXPECT_EQ(Word(login, 16), 1u);  // selectLanguage
    EXPECT_EQ(Text(login, 1044, 256), "198.18.0.2:10443");
    EXPECT_EQ(Text(login, 1300, 384), "alice");
    EXPECT_EQ(Text(login, 1684, 128), "s3cret");
    EXPECT_TRUE(ZeroOutside(login, {{12, 1}, {16, 1}, {1044, 16}, {1300, 5}, {1684, 6}}));
    // The selected gateway is kept in the provider's copy of the profile under keys of its own,
    // beside the server address the profile came with.
    const ProviderState after_link = provider_->state();
    EXPECT_EQ(ProfileText(after_link.optionConfig, kLinkSelServerAddressKey), "198.18.0.2");
    EXPECT_EQ(ProfileText(after_link.optionConfig, kLinkSelServerPortKey), "10443");

    ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
    ASSERT_TRUE(WaitCalls("startNem", 1));
    // SslStartNemInfo: the transfer mode, most significant byte first.
    EXPECT_EQ(Last("startNem").bytes, (std::vector<uint8_t>{0, 0, 0, 1}));
    // A login that succeeded and a tunnel that was asked for do not complete the start yet; that
    // takes the settings, which arrive next.
    EXPECT_EQ(done_.start_count(), 0u);

    SettingsArrive(3);
    EXPECT_EQ(done_.last_start(), std::nullopt);
    EXPECT_TRUE(provider_->state().startCompleted);
    EXPECT_EQ(AppResultItem(), (Dictionary{{"source", Value("appex")},
                                           {"type", Value("cnem")},
                                           {"result", Value("458752")},
                                           {"content", Value("3")}}));
}

// A successful selection may come without an address. The message is built by hand to leave it
// out, and the login then goes to the profile's own server and port rather than to an empty
// gateway.
TEST_F(ProviderTest, LinkSelectionWithoutGatewayLogsInToTheProfileServer) {
    StartApp(AppProfile(home_));
    firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
    ASSERT_TRUE(WaitCalls("linkSelConn", 1));
    sendMessageToOC({{"func", Value("linkSelResult")},
                     {"result", Value(Decimal(MSG_LINKSEL_SUCCESS))},
                     {"content", Value(Dictionary{{"LinkSelectRet", Value("0")}})}});
    ASSERT_TRUE(WaitCalls("logIn", 1));
    EXPECT_EQ(Text(Last("logIn").bytes, 1044, 256), "198.18.0.1:443");
}

// ---- failed steps ----

TEST_F(ProviderTest, FailedFirstConnectOrLinkSelectionLeavesAnAppStartToTheApp) {
    struct Case {
        const char *name;
        bool link_first;
        std::function<void()> fail;
    };
    const std::vector<Case> cases = {
        {"first connect", false,
         [] { firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{}); }},
        {"link selection", true,
         [] { linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr)); }},
    };
    for (const Case &c : cases) {
        // A new script for each case makes its counts start from zero; without it the calls of the
        // case before would satisfy the waits.
        script_ = std::make_shared<ScriptedEngine::Script>();
        StartApp(AppProfile(home_));
        if (c.link_first) {
            firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
            ASSERT_TRUE(WaitCalls("linkSelConn", 1)) << c.name;
        }
        // The number is 0 when the first connect fails and 1 when link selection does, so the
        // comparison after the failure shows for both that no further step was asked for.
        const size_t links = Count("linkSelConn");
        // The provider of an earlier case completed its start as it ended.
        const size_t starts = done_.start_count();
        c.fail();
        // After the failure the start stays open, neither completed nor failed, and the record
        // tells the app what happened. A start by the system behaves differently, as the next test
        // shows.
        const ProviderState s = Settle();
        EXPECT_EQ(Count("linkSelConn"), links) << c.name;
        EXPECT_EQ(Count("logIn"), 0u) << c.name;
        EXPECT_FALSE(s.startCompleted) << c.name;
        EXPECT_EQ(done_.start_count(), starts) << c.name;
        provider_.reset();
    }
}

// Nobody is looking at a start by the system, so the failure has to reach the system itself: the
// completion is called once, with a connection error, instead of being left open as on an app
// start.
TEST_F(ProviderTest, FailedStepCompletesASystemStartWithAnError) {
    StoreProfiles({Value(AppProfile(home_))});
    StartSystem();
    ASSERT_TRUE(WaitCalls("firstConn", 1));
    firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{});
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    ASSERT_TRUE(done_.last_start().has_value());
    EXPECT_TRUE(done_.last_start()->is(ios::NEVPNError::kConnectionFailed));
}

TEST_F(ProviderTest, EntryThatFailsWithoutAResultIsReportedAsThatStepsFailure) {
    StoreProfiles({Value(AppProfile(home_))});
    // The entry returns non-zero and posts nothing, so no result would ever arrive on its own. The
    // provider has to report the step's failure in the engine's place, with the same record and
    // the same end as a posted one. The value is set before the start because firstConn is the
    // first step.
    script_->returns["firstConn"] = 1;
    StartSystem();
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    EXPECT_TRUE(done_.last_start().has_value());
    EXPECT_EQ(AppResultItem(), (Dictionary{{"source", Value("appex")},
                                           {"type", Value("firstConnect")},
                                           {"result", Value(Decimal(MSG_FIRSTCONN_FAILED))},
                                           {"content", Value(Dictionary{})}}));
}

// The adapter posts the failure of a refused request itself: the provider
// acts on it once, not once more for the entry's result.
TEST_F(ProviderTest, EntryFailureTheEngineReportedIsHandledOnce) {
    script_->returns["logIn"] = 1;
    // The hook runs inside the entry, so the failure is posted before the entry returns its own 1.
    // That gives the provider two signs of the same failure.
    script_->during["logIn"] = [] { ssl_login_result(0x30001, 0, 0); };
    // A start by the system, which retries such a failure: the retry is
    // counted once, though the entry failed too.
    StoreProfiles({Value(AppProfile(home_))});
    StartSystem();
    ASSERT_TRUE(WaitCalls("firstConn", 1));
    DriveToLogin();
    ASSERT_TRUE(WaitCalls("logIn", 1));
    ASSERT_TRUE(Eventually([&] { return provider_->state().loginRetries == 1; }));
    // The wait above is satisfied the moment the count reaches 1, which a second handling would
    // only pass through. Reading it again after the queue has drained would show 2 in that case.
    EXPECT_EQ(Settle().loginRetries, 1);
}

// ---- login failures ----

TEST_F(ProviderTest, RefusedLoginOnAnAppStartAsksTheUserInsteadOfRetrying) {
    struct Case {
        uint32_t code;
        bool password_dropped;
    };
    // Every refusal of the credentials by the gateway drops the stored
    // password. 0x30001 (no reply, or one that could not be read) and a
    // refused host identity (0x30002) are no refusal of the password, but
    // the app has shown them already: the user's next attempt is awaited,
    // not a retry of the provider's own.
    for (const Case c :
         {Case{0x3000a, true}, Case{0x30004, true}, Case{0x30007, true}, Case{0x3000e, true},
          Case{0x30010, true}, Case{0x30001, false}, Case{0x30002, false}}) {
        script_ = std::make_shared<ScriptedEngine::Script>();
        StartApp(AppProfile(home_));
        DriveToLogin();
        ASSERT_TRUE(WaitCalls("logIn", 1));
        ssl_login_result(c.code, 0, 0);
        ASSERT_TRUE(WaitingForCredentials()) << std::hex << c.code;
        const ProviderState s = Settle();
        // Both directions are checked: a refused password is emptied in the provider's profile,
        // while after 0x30001 or 0x30002 it must still be there.
        EXPECT_EQ(ProfileText(s.optionConfig, kPassWordKey).empty(), c.password_dropped)
            << std::hex << c.code;
        // Ten seconds exceed the first back-off of 2 s that a system start would use, so a retry
        // by the provider would show up as a second login.
        Advance(10s);
        EXPECT_EQ(Settle().waitingForCredentials, true);
        EXPECT_EQ(Count("logIn"), 1u) << std::hex << c.code;

        WriteCredentials(UiRequest("bob", "n3w"));
        // One interval is enough for the poll to find the request. The login that follows must
        // carry the new user and password, also in the cases where the old password was kept.
        Advance(kCredentialsPollInterval);
        ASSERT_TRUE(WaitCalls("logIn", 2)) << std::hex << c.code;
        EXPECT_EQ(Text(Last("logIn").bytes, 1300, 384), "bob");
        EXPECT_EQ(Text(Last("logIn").bytes, 1684, 128), "n3w");
        provider_.reset();
    }
}

// A refusal of the credentials is final for a system start: no form is shown and no retry is made.
// The 60 s are far more than the whole back-off of 2 + 4 + 8 s, so a retry in disguise would be
// caught.
TEST_F(ProviderTest, RefusedLoginOnASystemStartCompletesWithAnError) {
    StoreProfiles({Value(AppProfile(home_))});
    StartSystem();
    ASSERT_TRUE(WaitCalls("firstConn", 1));
    DriveToLogin();
    ASSERT_TRUE(WaitCalls("logIn", 1));
    ssl_login_result(0x3000a, 0, 0);
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    EXPECT_TRUE(done_.last_start().has_value());
    Advance(60s);
    Settle();
    EXPECT_EQ(Count("logIn"), 1u);
}

TEST_F(ProviderTest, LoginWithoutAReplyIsRetriedAFewTimesWithBackOff) {
    StoreProfiles({Value(AppProfile(home_))});
    StartSystem();
    ASSERT_TRUE(WaitCalls("firstConn", 1));
    DriveToLogin();
    ASSERT_TRUE(WaitCalls("logIn", 1));
    size_t logins = 1;
    // The delay doubles with each failure. Each round stops one second short of it to show that no
    // login went out early, then moves the last second. The retries use the stored password again,
    // since no reply is not a refusal.
    for (auto delay : {2s, 4s, 8s}) {
        ssl_login_result(0x30001, 0, 0);
        Settle();
        Advance(delay - 1s);
        Settle();
        EXPECT_EQ(Count("logIn"), logins) << delay.count();
        Advance(1s);
        ASSERT_TRUE(WaitCalls("logIn", ++logins)) << delay.count();
        EXPECT_EQ(Text(Last("logIn").bytes, 1684, 128), "s3cret");
    }
    // This fourth failure exhausts the retries: the first login and three repeats make the 4 that
    // are expected at the end, and the start completes with an error instead of waiting another 16
    // s.
    ssl_login_result(0x30001, 0, 0);
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    EXPECT_TRUE(done_.last_start().has_value());
    Advance(60s);
    Settle();
    EXPECT_EQ(Count("logIn"), 4u);
}

// A missing password does not show until the login is due, so first connect and link selection
// still run. There is nobody to ask on a system start, so it ends with an error and never enters
// the credentials wait.
TEST_F(ProviderTest, SystemStartWithoutAStoredPasswordCompletesWithAnError) {
    Dictionary profile = AppProfile(home_);
    profile["passWord"] = Value("");
    StoreProfiles({Value(profile)});
    StartSystem();
    ASSERT_TRUE(WaitCalls("firstConn", 1));
    DriveToLogin();
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    EXPECT_TRUE(done_.last_start().has_value());
    EXPECT_EQ(Count("logIn"), 0u);
    EXPECT_FALSE(Settle().waitingForCredentials);
}

// ---- the credentials wait ----

TEST_F(ProviderTest, CredentialsWaitTakesOnlyARequestMadeAfterItBegan) {
    WriteCredentials(UiRequest("early", "old"));
    Dictionary profile = AppProfile(home_);
    profile["passWord"] = Value("");
    StartApp(profile);
    DriveToLogin();
    ASSERT_TRUE(WaitingForCredentials());
    // The request from before the start is gone by the time the wait is on, so no poll can find
    // it. The four intervals below confirm that it was not taken earlier and held back either.
    EXPECT_EQ(KeyChainManager::getInstance().load(kTransBridgeForAppexKey), std::nullopt);
    Advance(kCredentialsPollInterval * 4);
    Settle();
    EXPECT_EQ(Count("logIn"), 0u);

    // Any type, as long as it comes from the login form.
    WriteCredentials(UiRequest("bob", "pa55 w0rd", "other"));
    Advance(kCredentialsPollInterval);
    ASSERT_TRUE(WaitCalls("logIn", 1));
    EXPECT_EQ(Text(Last("logIn").bytes, 1300, 384), "bob");
    EXPECT_EQ(Text(Last("logIn").bytes, 1684, 128), "pa55 w0rd");
    // Read once, then gone.
    EXPECT_EQ(KeyChainManager::getInstance().load(kTransBridgeForAppexKey), std::nullopt);
    const ProviderState s = Settle();
    EXPECT_FALSE(s.waitingForCredentials);
    EXPECT_EQ(ProfileText(s.optionConfig, kPassWordKey), "");  // the profile is not changed
}

// This is the counterpart to the test above: a request stored before the start is dropped, but one
// written while link selection is under way must survive. Clearing the item when the wait begins
// would lose it and leave the user facing a form already filled in.
TEST_F(ProviderTest, CredentialsWrittenBeforeLinkSelectionAnsweredAreTaken) {
    // The login form opens on the first connect's answer; a busy extension
    // may get link selection's answer only after the person has logged in.
    Dictionary profile = AppProfile(home_);
    profile["passWord"] = Value("");
    StartApp(profile);
    firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
    ASSERT_TRUE(WaitCalls("linkSelConn", 1));
    WriteCredentials(UiRequest("bob", "pa55 w0rd"));
    linkSelResult(MSG_LINKSEL_SUCCESS, &kLink);
    // The advance first lets the provider act on the selection's answer and so begin its wait; the
    // first poll then falls due within the interval.
    Advance(kCredentialsPollInterval);
    ASSERT_TRUE(WaitCalls("logIn", 1));
    EXPECT_EQ(Text(Last("logIn").bytes, 1300, 384), "bob");
    EXPECT_EQ(Text(Last("logIn").bytes, 1684, 128), "pa55 w0rd");
    EXPECT_EQ(KeyChainManager::getInstance().load(kTransBridgeForAppexKey), std::nullopt);
}

// A request is used up even when it cannot be turned into a login: the wait ends and the engine is
// not called with an empty user or an unreadable password. The last case leaves out the type as
// well.
TEST_F(ProviderTest, CredentialsRequestsThatCannotLogIn) {
    struct Case {
        const char *name;
        Dictionary request;
    };
    const std::vector<Case> cases = {
        {"no content", Dictionary{{"source", Value("ui")}, {"type", Value("auth")}}},
        {"no user name", UiRequest("", "pw")},
        {"password that does not decrypt",
         Dictionary{{"source", Value("ui")},
                    {"content", Value(Dictionary{{"username", Value("bob")},
                                                 {"password", Value(std::string(64, '0'))}})}}},
    };
    for (const Case &c : cases) {
        script_ = std::make_shared<ScriptedEngine::Script>();
        Dictionary profile = AppProfile(home_);
        profile["passWord"] = Value("");
        StartApp(profile);
        DriveToLogin();
        ASSERT_TRUE(WaitingForCredentials()) << c.name;
        WriteCredentials(c.request);
        Advance(kCredentialsPollInterval);
        ASSERT_TRUE(Eventually([&] { return !provider_->state().waitingForCredentials; }))
            << c.name;
        EXPECT_EQ(Count("logIn"), 0u) << c.name;
        provider_.reset();
    }
}

TEST_F(ProviderTest, WithoutTheHandOverKeyTheStoredPasswordReadsAsAbsent) {
    // The order matters: the profile is built while the key exists, so that it holds a properly
    // encrypted password, and only then is the key removed. The provider must treat text it cannot
    // decrypt like a missing password and ask the user, not send it on.
    const Dictionary profile = AppProfile(home_);
    KeyChainManager::getInstance().deleteItem(kHandOverKeyItem);
    StartApp(profile);
    DriveToLogin();
    ASSERT_TRUE(WaitingForCredentials());
    EXPECT_EQ(Count("logIn"), 0u);
}

TEST_F(ProviderTest, StopCancelsTheCredentialsWait) {
    Dictionary profile = AppProfile(home_);
    profile["passWord"] = Value("");
    StartApp(profile);
    DriveToLogin();
    ASSERT_TRUE(WaitingForCredentials());
    // No login has gone out yet, so the stop completes without a logout being played. The
    // credentials are written after it on purpose: a poll that survived the stop would take them
    // within the four intervals.
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }));
    WriteCredentials(UiRequest("bob", "pw"));
    Advance(kCredentialsPollInterval * 4);
    const ProviderState s = Settle();
    EXPECT_FALSE(s.waitingForCredentials);
    EXPECT_EQ(Count("logIn"), 0u);
    // The request was not taken.
    EXPECT_NE(KeyChainManager::getInstance().load(kTransBridgeForAppexKey), std::nullopt);
}

// ---- tunnel results ----

TEST_F(ProviderTest, ForcedOfflineClearsAutoReconnectAndCancelsAfterTheLogout) {
    for (uint32_t code : {MSG_TUNNEL_FORCED_OFFLINE, MSG_TUNNEL_DHCP_RENEW_FAILED}) {
        script_ = std::make_shared<ScriptedEngine::Script>();
        // A profile of another name stands first in the list, so the update has to find its entry
        // by name. The checks below make sure that the neighbour is untouched and that the list
        // keeps its length and order.
        const Dictionary other = AppProfile(home_, "lab");
        StoreProfiles({Value(other), Value(AppProfile(home_))});
        StartApp(AppProfile(home_));
        DriveToTunnelUp();
        cnem_start_result(code);
        ASSERT_TRUE(WaitCalls("logOut", 1));
        const std::optional<Value> stored = KeyChainManager::getInstance().load(kVpnInfoKey);
        ASSERT_TRUE(stored && stored->as_array() && stored->as_array()->size() == 2);
        EXPECT_EQ(stored->as_array()->at(0), Value(other));
        EXPECT_EQ(ProfileText(*stored->as_array()->at(1).as_dictionary(), kAutoReconnectKey), "0");
        // Between the request for the logout and its end the provider only notes that the tunnel
        // must go. Cancelling now would let the system tear the extension down while the gateway
        // still holds the session.
        EXPECT_TRUE(Settle().isNeedStopTunnel);
        EXPECT_TRUE(provider_->cancels().empty());

        ssl_login_out(SSL_LOGOUT_RESULT);
        ASSERT_TRUE(Eventually([&] { return provider_->cancels().size() == 1; }));
        // The cancel carries no error, since an end ordered by the gateway is not a failure of the
        // extension. The engine has been reset by then, which is why the stop below finds nothing
        // left to log out.
        EXPECT_EQ(provider_->cancels()[0], std::nullopt);
        const ProviderState s = Settle();
        EXPECT_FALSE(s.isNeedStopTunnel);
        EXPECT_FALSE(s.engineStarted);
        EXPECT_EQ(Count("reset"), 1u);

        // The stop that follows has nothing to wait for.
        const int stops = done_.stop_count();
        provider_->stop_tunnel(ios::NEProviderStopReason::kProviderFailed, done_.stop());
        ASSERT_TRUE(Eventually([&] { return done_.stop_count() == stops + 1; }));
        EXPECT_EQ(Count("logOut"), 1u);
        provider_.reset();
    }
}

TEST_F(ProviderTest, KickOutAfterAPasswordChangeKeepsTheEngineAndWaitsForCredentials) {
    StoreProfiles({Value(AppProfile(home_))});
    StartApp(AppProfile(home_));
    DriveToTunnelUp();
    // A changed password makes the stored one useless, so it is emptied and the wait begins at
    // once, with the tunnel still up. The flag marks that a kick-out following now belongs to the
    // change.
    ssl_ModifyPWD_result(MSG_MODIFYPWD_SUCCESS);
    ASSERT_TRUE(WaitingForCredentials());
    ProviderState s = Settle();
    EXPECT_TRUE(s.modifyPwdKickout);
    EXPECT_EQ(ProfileText(s.optionConfig, kPassWordKey), "");

    cnem_start_result(MSG_TUNNEL_FORCED_OFFLINE);
    ASSERT_TRUE(WaitCalls("logOut", 1));
    ssl_login_out(SSL_LOGOUT_RESULT);
    // The logout clears the flag, so it covers this one kick-out only. Without it the forced
    // offline would have reset the engine and cancelled the tunnel, and the wait for the new
    // password would have ended with them.
    s = Settle();
    EXPECT_FALSE(s.modifyPwdKickout);
    EXPECT_FALSE(s.isNeedStopTunnel);
    EXPECT_TRUE(s.engineStarted);
    EXPECT_EQ(Count("reset"), 0u);
    EXPECT_TRUE(provider_->cancels().empty());
    const std::optional<Value> stored = KeyChainManager::getInstance().load(kVpnInfoKey);
    ASSERT_TRUE(stored && stored->as_array());
    // Automatic reconnection is switched off here as on any other forced offline; the flag only
    // changes what happens to the engine and the tunnel.
    EXPECT_EQ(ProfileText(*stored->as_array()->at(0).as_dictionary(), kAutoReconnectKey), "0");

    WriteCredentials(UiRequest("alice", "n3w"));
    Advance(kCredentialsPollInterval);
    ASSERT_TRUE(WaitCalls("logIn", 2));
    EXPECT_EQ(Text(Last("logIn").bytes, 1684, 128), "n3w");
}

// A login the gateway took but that asked for a new password, and a
// connected login whose password was changed, leave their session open when
// no kick-out follows, and the engine takes no login beside it: the
// credentials that come next wait for that session's logout (the engine's
// client state kept, the tunnel not cancelled) and then log in.
TEST_F(ProviderTest, CredentialsAfterAPasswordChangeWaitForTheOpenSessionsLogout) {
    constexpr uint32_t kFirstLogin = 0x30006;
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "first login");
        script_ = std::make_shared<ScriptedEngine::Script>();
        Dictionary profile = AppProfile(home_);
        // With no stored password the first login comes from the form as well, so both rounds go
        // through the credentials wait twice: once for the old password and once for the new one.
        profile["passWord"] = Value("");
        StartApp(profile);
        DriveToLogin();
        ASSERT_TRUE(WaitingForCredentials());
        WriteCredentials(UiRequest("alice", "0ld"));
        Advance(kCredentialsPollInterval);
        ASSERT_TRUE(WaitCalls("logIn", 1));
        // The two ways to an open session differ in whether a tunnel was started. That is why the
        // last startNem is the second one in the connected round and the first one in the other.
        if (connected) {
            ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
            ASSERT_TRUE(WaitCalls("startNem", 1));
            SettingsArrive();
        } else {
            ssl_login_result(kFirstLogin, 0, 0);
        }
        ssl_ModifyPWD_result(MSG_MODIFYPWD_SUCCESS);
        ASSERT_TRUE(WaitingForCredentials());

        WriteCredentials(UiRequest("alice", "n3w"));
        Advance(kCredentialsPollInterval);
        // The new credentials lead to a logout where a login might be expected. They are held
        // until that logout ends and are then used, so the user does not have to enter them again.
        ASSERT_TRUE(WaitCalls("logOut", 1));
        Settle();
        EXPECT_EQ(Count("logIn"), 1u) << "a login went beside the open session";
        // The flag makes the end of this logout keep the engine's client state. A reset would
        // force a new first connect and link selection before the held credentials could be used.
        EXPECT_TRUE(Settle().notNeedResetCsdkInitState);
        ssl_login_out(SSL_LOGOUT_RESULT);
        ASSERT_TRUE(WaitCalls("logIn", 2));
        EXPECT_EQ(Text(Last("logIn").bytes, 1300, 384), "alice");
        EXPECT_EQ(Text(Last("logIn").bytes, 1684, 128), "n3w");
        const ProviderState s = Settle();
        EXPECT_TRUE(s.engineStarted);
        EXPECT_FALSE(s.modifyPwdKickout);
        EXPECT_EQ(Count("reset"), 0u);
        EXPECT_TRUE(provider_->cancels().empty());
        ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
        ASSERT_TRUE(WaitCalls("startNem", connected ? 2u : 1u));
        // The logout that was needed for the change remains the only one; the new session is not
        // closed by a leftover of the old one.
        EXPECT_EQ(Count("logOut"), 1u);
        provider_.reset();
    }
}

TEST_F(ProviderTest, TunnelStartFailuresLogOutAndStayIdle) {
    for (uint32_t code : {MSG_TUNNEL_START_FAILED, MSG_TUNNEL_UDP_FAILED, MSG_TUNNEL_VNIC_ERROR}) {
        script_ = std::make_shared<ScriptedEngine::Script>();
        StartApp(AppProfile(home_));
        DriveToLogin();
        ASSERT_TRUE(WaitCalls("logIn", 1));
        ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
        ASSERT_TRUE(WaitCalls("startNem", 1));
        cnem_start_result(code);
        ASSERT_TRUE(WaitCalls("logOut", 1)) << std::hex << code;
        // The session is closed but the engine stays initialised, so no reset follows the logout.
        // The tunnel is not cancelled either, since it never came up.
        EXPECT_TRUE(Settle().notNeedResetCsdkInitState);
        ssl_login_out(SSL_LOGOUT_RESULT);
        const ProviderState s = Settle();
        EXPECT_EQ(Count("reset"), 0u) << std::hex << code;
        EXPECT_TRUE(provider_->cancels().empty()) << std::hex << code;
        EXPECT_FALSE(s.reconnectTimer);
        // Two whole intervals pass without a new first connect: a failure on the way up does not
        // arm the reconnect timer, as a failed reconnect does.
        Advance(kReconnectInterval * 2);
        Settle();
        EXPECT_EQ(Count("firstConn"), 1u) << std::hex << code;
        provider_.reset();
    }
}

// A tunnel that fails after it came up (its UDP path stops carrying
// traffic, or the gateway takes its address back with IP UNAVAILABLE) ends
// the tunnel, as the gateway's end of it does; the profile keeps its
// automatic reconnection. The same result on the way up (also that of a
// reconnect's new sequence) leaves the extension idle as before.
TEST_F(ProviderTest, ATunnelThatFailsWhileRunningEndsTheTunnel) {
    struct Case {
        const char *name;
        uint32_t code;
        bool reconnectFirst;
        bool cancels;
    };
    for (const Case &c :
         {Case{"UDP stopped while the tunnel ran", MSG_TUNNEL_UDP_FAILED, false, true},
          Case{"UDP failed on a reconnect's way up", MSG_TUNNEL_UDP_FAILED, true, false},
          Case{"the tunnel failed while it ran", MSG_TUNNEL_START_FAILED, false, true},
          Case{"the tunnel failed on a reconnect's way up", MSG_TUNNEL_START_FAILED, true,
               false}}) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<ScriptedEngine::Script>();
        const Dictionary other = AppProfile(home_, "lab");
        StoreProfiles({Value(other), Value(AppProfile(home_))});
        StartApp(AppProfile(home_));
        DriveToTunnelUp();
        // The count of logouts expected so far lets the checks after the branch serve both kinds
        // of case: the failing result leads to the first logout or, after a reconnect, to the
        // second.
        size_t logouts = 0;
        // The new sequence is driven by hand and stops at startNem. The settings are deliberately
        // not handed over, so the tunnel counts as still coming up when the failure arrives,
        // although it had been up before.
        if (c.reconnectFirst) {
            cnem_start_result(MSG_TUNNEL_RECONNECT_FAILED);
            ASSERT_TRUE(WaitCalls("logOut", ++logouts));
            ssl_login_out(SSL_LOGOUT_RESULT);
            Settle();
            Advance(kReconnectInterval);
            ASSERT_TRUE(WaitCalls("firstConn", 2));
            firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
            ASSERT_TRUE(WaitCalls("linkSelConn", 2));
            linkSelResult(MSG_LINKSEL_SUCCESS, &kLink);
            ASSERT_TRUE(WaitCalls("logIn", 2));
            ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
            ASSERT_TRUE(WaitCalls("startNem", 2));
        }
        cnem_start_result(c.code);
        ASSERT_TRUE(WaitCalls("logOut", ++logouts));
        EXPECT_EQ(AppResultItem(), (Dictionary{{"source", Value("appex")},
                                               {"type", Value("cnem")},
                                               {"result", Value(Decimal(c.code))}}));
        // The same code leads to different ends, and this flag is the first sign of it. It is set
        // before the logout ends and decides whether the engine is then reset and the tunnel
        // cancelled, or both are left as they are.
        EXPECT_EQ(Settle().isNeedStopTunnel, c.cancels);
        ssl_login_out(SSL_LOGOUT_RESULT);
        if (c.cancels) {
            ASSERT_TRUE(Eventually([&] { return provider_->cancels().size() == 1; }));
            EXPECT_EQ(provider_->cancels()[0], std::nullopt);
        }
        const ProviderState s = Settle();
        EXPECT_EQ(provider_->cancels().size(), c.cancels ? 1u : 0u);
        EXPECT_FALSE(s.isNeedStopTunnel);
        EXPECT_EQ(s.engineStarted, !c.cancels);
        EXPECT_EQ(Count("reset"), c.cancels ? 1u : 0u);
        // The profile still reconnects on its own.
        const std::optional<Value> stored = KeyChainManager::getInstance().load(kVpnInfoKey);
        ASSERT_TRUE(stored && stored->as_array() && stored->as_array()->size() == 2);
        EXPECT_EQ(stored->as_array()->at(0), Value(other));
        // The value stays "1", in contrast to a forced offline, which writes "0". The next start
        // by the system can therefore connect again.
        EXPECT_EQ(ProfileText(*stored->as_array()->at(1).as_dictionary(), kAutoReconnectKey), "1");
        provider_.reset();
    }
}

TEST_F(ProviderTest, ReconnectTimerRunsTheSequenceEverySixtySecondsUntilTheTunnelIsUp) {
    StartApp(AppProfile(home_));
    DriveToTunnelUp();
    cnem_start_result(MSG_TUNNEL_RECONNECT_FAILED);
    ASSERT_TRUE(WaitCalls("logOut", 1));
    // Twice in a row: still one timer.
    cnem_start_result(MSG_TUNNEL_RECONNECT_FAILED);
    // Each failed reconnect asks for its own logout, so two are on record and both are answered.
    // The number of timers shows later: a second one would have produced an extra first connect at
    // the interval.
    ASSERT_TRUE(WaitCalls("logOut", 2));
    ssl_login_out(SSL_LOGOUT_RESULT);
    ssl_login_out(SSL_LOGOUT_RESULT);
    EXPECT_TRUE(Settle().reconnectTimer);
    EXPECT_EQ(Count("reset"), 0u);

    Advance(kReconnectInterval - 1s);
    Settle();
    EXPECT_EQ(Count("firstConn"), 1u);
    Advance(1s);
    ASSERT_TRUE(WaitCalls("firstConn", 2));
    // A failed attempt does not stop the timer; the next one follows an interval later without any
    // further trigger. With the start's own first connect this makes three.
    firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{});
    Settle();
    Advance(kReconnectInterval);
    ASSERT_TRUE(WaitCalls("firstConn", 3));
    Settle();
    EXPECT_EQ(Count("firstConn"), 3u);

    // The start's completion is called again when the reconnect brings the tunnel up, so the count
    // is compared with the one taken here and not with 1.
    const size_t starts = done_.start_count();
    DriveToTunnelUp();
    EXPECT_EQ(done_.start_count(), starts + 1);
    EXPECT_EQ(done_.last_start(), std::nullopt);
    const ProviderState s = Settle();
    EXPECT_FALSE(s.reconnectTimer);
    // A successful reconnect removes the app's record.
    EXPECT_EQ(AppResultItem(), std::nullopt);
    // Three more intervals show that the timer is really gone and not merely reported as such in
    // the state.
    Advance(kReconnectInterval * 3);
    Settle();
    EXPECT_EQ(Count("firstConn"), 3u);
}

TEST_F(ProviderTest, SettingsRefusedCompleteTheStartWithTheError) {
    StartApp(AppProfile(home_));
    const NEError refused =
        NEError::tunnel(ios::NETunnelProviderError::kNetworkSettingsInvalid, "bad mask");
    {
        // The flow recorder is shared beyond this fixture, so the refusal is set under its lock
        // and taken back below, or it would refuse the settings of later tests as well.
        const std::lock_guard lock(flow_recorder().mu);
        flow_recorder().refuse = refused;
    }
    // The helper's wait still holds although the settings are refused, because a refusal completes
    // the start too, only with an error.
    DriveToTunnelUp();
    {
        const std::lock_guard lock(flow_recorder().mu);
        flow_recorder().refuse.reset();
    }
    EXPECT_EQ(done_.last_start(), refused);
}

// The app hears the tunnel is up only once its settings are in force: until
// the system answers them, the login's record stays the app's latest. A
// refusal is told to the app in the tunnel's record, with its cause (another
// VPN service's tunnel came up since the start, or any other), and ends the
// start with the error.
TEST_F(ProviderTest, TheAppHearsTheTunnelUpOnlyOnceItsSettingsAreInForce) {
    const NEError inUse = NEError::service(ios::VpnServiceError::kHostNetworkInUse,
                                           "the tunnel of another VPN service holds this "
                                           "machine's routes and resolver");
    const NEError routeRefused =
        NEError::tunnel(ios::NETunnelProviderError::kNetworkSettingsFailed, "route refused");
    struct Case {
        const char *name;
        std::optional<NEError> answer;
        Dictionary record;
    };
    // The cause is a fixed word for the one case the app can tell apart, another service's tunnel,
    // and otherwise the description of the error. The result is that of a failed tunnel start, so
    // the record reads as a failure even without its content.
    auto refusedRecord = [](const std::string &cause) {
        return Dictionary{{"source", Value("appex")},
                          {"type", Value("cnem")},
                          {"result", Value(Decimal(MSG_TUNNEL_START_FAILED))},
                          {"content", Value(Dictionary{{"SettingsRefused", Value(cause)}})}};
    };
    const std::vector<Case> cases{
        {"applied", std::nullopt,
         Dictionary{{"source", Value("appex")},
                    {"type", Value("cnem")},
                    {"result", Value("458752")},
                    {"content", Value("2")}}},
        {"another service's tunnel came up", inUse, refusedRecord("hostNetworkInUse")},
        {"a route refused", routeRefused, refusedRecord(describe(routeRefused))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<ScriptedEngine::Script>();
        const size_t starts = done_.start_count();
        StartApp(AppProfile(home_));
        {
            const std::lock_guard lock(flow_recorder().mu);
            // While this is set the recorder does not answer the settings, which opens the gap
            // between handing them over and having them in force. The test later gives the answer
            // itself through tunnelSettingsApplied.
            flow_recorder().hold_answer = true;
        }
        DriveToLogin();
        ASSERT_TRUE(WaitCalls("logIn", 1));
        ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
        ASSERT_TRUE(WaitCalls("startNem", 1));
        ASSERT_NO_FATAL_FAILURE(HandSettings(2));
        Settle();
        {
            const std::lock_guard lock(flow_recorder().mu);
            // Releasing the flag does not answer the settings already handed over; it only keeps
            // the hold from reaching into another test.
            flow_recorder().hold_answer = false;
        }
        const std::optional<Dictionary> before = AppResultItem();
        ASSERT_TRUE(before);
        // The login's record is still the latest, so the route mode has not been told to the app
        // yet, and the start is still open.
        EXPECT_EQ(ProfileText(*before, "type"), "auth");
        EXPECT_EQ(done_.start_count(), starts);

        provider_->tunnelSettingsApplied(c.answer);
        ASSERT_TRUE(Eventually([&] { return done_.start_count() > starts; }));
        EXPECT_EQ(AppResultItem(), c.record);
        EXPECT_EQ(done_.last_start(), c.answer);
        provider_.reset();
    }
}

// ---- stop ----

TEST_F(ProviderTest, StopCompletesWhenTheLogoutEnds) {
    StartApp(AppProfile(home_));
    DriveToTunnelUp();
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    ASSERT_TRUE(WaitCalls("logOut", 1));
    // While the logout runs the stop is pending and the engine is marked for a reset, unlike after
    // a failed tunnel start. Completing earlier could end the process before the gateway has heard
    // of the logout.
    ProviderState s = Settle();
    EXPECT_TRUE(s.stopPending);
    EXPECT_FALSE(s.notNeedResetCsdkInitState);
    EXPECT_EQ(done_.stop_count(), 0);
    ssl_login_out(SSL_LOGOUT_RESULT);
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }));
    EXPECT_EQ(Count("reset"), 1u);
    // The system asked for this stop, so the provider must not cancel the tunnel on top of it.
    EXPECT_TRUE(provider_->cancels().empty());
}

// A provider that ends without a stop (its host lost the service's channel)
// while the gateway holds its session logs out first and waits for the
// logout's end; one without a session ends at once.
TEST_F(ProviderTest, AProviderEndingWithoutAStopLogsOutOfItsSessionFirst) {
    // The bound has to be set before StartApp builds the provider. It is long enough for the
    // logout's answer, and not the bound, to end the wait.
    end_logout_bound_ = std::chrono::seconds(60);
    StartApp(AppProfile(home_));
    DriveToTunnelUp();
    // Destroying the provider blocks until the logout ends, so it runs on a thread of its own
    // while this one plays the answer. Until the join only the script may be touched here, not
    // provider_.
    std::thread ending([&] { provider_.reset(); });
    ASSERT_TRUE(WaitCalls("logOut", 1));
    ssl_login_out(SSL_LOGOUT_RESULT);
    ending.join();
    EXPECT_EQ(Count("logOut"), 1u);
    EXPECT_EQ(Count("reset"), 1u);

    script_ = std::make_shared<ScriptedEngine::Script>();
    StartApp(AppProfile(home_));
    // With the first connect failed there is no session, so the reset on this thread must return
    // although nobody answers a logout. The engine was started all the same and is still reset
    // once.
    firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{});
    Settle();
    provider_.reset();
    EXPECT_EQ(Count("logOut"), 0u);
    EXPECT_EQ(Count("reset"), 1u);
}

TEST_F(ProviderTest, StopAfterAFailedFirstConnectOrLinkSelectionNeedsNoLogout) {
    struct Case {
        const char *name;
        bool link_first;
        std::function<void()> fail;
    };
    const std::vector<Case> cases = {
        {"first connect", false,
         [] { firstConnect_result(MSG_FIRSTCONN_FAILED, FirstConnResult{}); }},
        {"link selection", true,
         [] { linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<ScriptedEngine::Script>();
        // Each case has its own counter for stops, so it can be compared with 1 whatever the
        // earlier cases did.
        Completions stops;
        StartApp(AppProfile(home_));
        ASSERT_TRUE(WaitCalls("firstConn", 1));
        if (c.link_first) {
            firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
            ASSERT_TRUE(WaitCalls("linkSelConn", 1));
        }
        c.fail();
        Settle();
        // The app's OK on its alert stops the tunnel: done at once, with no
        // logout and no wait for one.
        provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, stops.stop());
        ASSERT_TRUE(Eventually([&] { return stops.stop_count() == 1; }));
        EXPECT_EQ(Count("logOut"), 0u);
        EXPECT_EQ(Count("reset"), 1u);
        EXPECT_FALSE(Settle().engineStarted);
        provider_.reset();
    }
}

// The engine logs out only a client that has an authentication context (a
// login went out); any other logout reports nothing, and a stop that asked
// for one would wait for its bound while the app shows "disconnecting".
TEST_F(ProviderTest, StopLogsOutOnlyASessionThatExists) {
    struct Case {
        const char *name;
        // Brings the provider to where the user stops it.
        std::function<void()> reach;
        // What ends the step under way after the stop, if anything.
        std::function<void()> after_stop;
        bool logs_out;
    };
    // What decides is whether a login ever went out, not whether it succeeded: a form that was
    // never answered needs no logout, while a form shown again after a refusal does. Cases with an
    // after_stop are stopped in the middle of a step.
    const std::vector<Case> cases = {
        {"login form never answered",
         [this] {
             DriveToLogin();
             ASSERT_TRUE(WaitingForCredentials());
         },
         nullptr, false},
        {"first connect under way", [] {},
         [] { firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect()); }, false},
        {"link selection under way",
         [this] {
             firstConnect_result(MSG_FIRSTCONN_SUCCESS, GoodFirstConnect());
             ASSERT_TRUE(WaitCalls("linkSelConn", 1));
         },
         [] { linkSelResult(MSG_LINKSEL_FAILED, static_cast<const LinkSelResult *>(nullptr)); },
         false},
        {"login form after a refused login",
         [this] {
             DriveToLogin();
             ASSERT_TRUE(WaitingForCredentials());
             WriteCredentials(UiRequest("bob", "wrong"));
             Advance(kCredentialsPollInterval);
             ASSERT_TRUE(WaitCalls("logIn", 1));
             ssl_login_result(0x30007, 0, 0);
             ASSERT_TRUE(WaitingForCredentials());
         },
         nullptr, true},
        {"login under way",
         [this] {
             DriveToLogin();
             ASSERT_TRUE(WaitingForCredentials());
             WriteCredentials(UiRequest("bob", "pw"));
             Advance(kCredentialsPollInterval);
             ASSERT_TRUE(WaitCalls("logIn", 1));
         },
         [] { ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<ScriptedEngine::Script>();
        Completions stops;
        Dictionary profile = AppProfile(home_);
        // An empty password lets a case rest at the login form and lets the others choose when a
        // login goes out.
        profile["passWord"] = Value("");
        StartApp(profile);
        c.reach();
        provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, stops.stop());
        // A step under way holds the stop: neither a completion nor a logout may come before its
        // answer. The answer then ends the sequence, even when it is a success that would
        // otherwise lead to the next step.
        if (c.after_stop) {
            Settle();
            EXPECT_EQ(stops.stop_count(), 0);
            EXPECT_EQ(Count("logOut"), 0u);
            c.after_stop();
        }
        if (c.logs_out) {
            ASSERT_TRUE(WaitCalls("logOut", 1));
            EXPECT_EQ(stops.stop_count(), 0);
            ssl_login_out(SSL_LOGOUT_RESULT);
        }
        ASSERT_TRUE(Eventually([&] { return stops.stop_count() == 1; }));
        EXPECT_EQ(Count("logOut"), c.logs_out ? 1u : 0u);
        EXPECT_EQ(Count("reset"), 1u);
        EXPECT_FALSE(Settle().engineStarted);
        provider_.reset();
    }
}

TEST_F(ProviderTest, StopDuringALogoutWaitsForThatLogout) {
    StartApp(AppProfile(home_));
    DriveToLogin();
    ASSERT_TRUE(WaitCalls("logIn", 1));
    ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
    ASSERT_TRUE(WaitCalls("startNem", 1));
    cnem_start_result(MSG_TUNNEL_START_FAILED);
    ASSERT_TRUE(WaitCalls("logOut", 1));
    // The logout under way was asked for by the failed start and would on its own leave the engine
    // initialised. The stop joins it instead of asking for a second one, and changes its end: the
    // engine is reset once and the stop completes.
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    Settle();
    EXPECT_EQ(Count("logOut"), 1u);
    EXPECT_EQ(done_.stop_count(), 0);
    ssl_login_out(SSL_LOGOUT_RESULT);
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }));
    EXPECT_EQ(Count("reset"), 1u);
}

// A stop while the login's answer is on its way: the gateway opens the
// session when it answers, and the engine names in its logout only a session
// whose answer it has read (before it, none on a first login, the earlier one
// on a reconnect's). So the logout goes out once the answer came, whatever it
// says, and the tunnel is never started for it.
TEST_F(ProviderTest, StopWhileTheLoginIsUnderwayLogsOutOnceItsAnswerCame) {
    struct Case {
        const char *name;
        uint32_t answer;
    };
    const std::vector<Case> cases = {
        {"accepted", MSG_LOGIN_SUCCESS},
        {"first login of the user", 0x30006},
        {"password expired", 0x30008},
        {"refused", 0x30007},
        {"no answer within the engine's bound", 0x30012},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<ScriptedEngine::Script>();
        Completions stops;
        StartApp(AppProfile(home_));
        DriveToLogin();
        ASSERT_TRUE(WaitCalls("logIn", 1));
        provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, stops.stop());
        // One second before the bound the logout must still be held back, so what releases it
        // below is the answer and not the time.
        Advance(kStopLoginAnswerBound - 1s);
        Settle();
        EXPECT_EQ(Count("logOut"), 0u);
        EXPECT_EQ(stops.stop_count(), 0);
        ssl_login_result(c.answer, 0, 0);
        ASSERT_TRUE(WaitCalls("logOut", 1));
        EXPECT_EQ(stops.stop_count(), 0);
        ssl_login_out(SSL_LOGOUT_RESULT);
        ASSERT_TRUE(Eventually([&] { return stops.stop_count() == 1; }));
        EXPECT_EQ(Count("logOut"), 1u);
        // Even the accepted login must not start the tunnel, since the stop was asked for before
        // the answer came.
        EXPECT_EQ(Count("startNem"), 0u);
        EXPECT_EQ(Count("reset"), 1u);
        EXPECT_FALSE(Settle().engineStarted);
        provider_.reset();
    }
}

// A login the gateway never answers holds the stop only for the login's
// wait: then the logout goes, and the stop ends at its own bound when that
// logout never ends either.
TEST_F(ProviderTest, StopWhileALoginNeverAnswersLogsOutAfterItsWaitAndCompletesAtItsBound) {
    StartApp(AppProfile(home_));
    DriveToLogin();
    ASSERT_TRUE(WaitCalls("logIn", 1));
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    Advance(kStopLoginAnswerBound - 1s);
    Settle();
    EXPECT_EQ(Count("logOut"), 0u);
    Advance(1s);
    ASSERT_TRUE(WaitCalls("logOut", 1));
    // Both bounds count from the stop. The login's wait has already been used up, so the
    // difference is what remains, again approached to within one second.
    Advance(kStopLogoutBound - kStopLoginAnswerBound - 1s);
    Settle();
    EXPECT_EQ(done_.stop_count(), 0);
    Advance(1s);
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }));
    EXPECT_EQ(Count("logOut"), 1u);
}

TEST_F(ProviderTest, StopCompletesWhenTheLogoutNeverEnds) {
    StartApp(AppProfile(home_));
    DriveToLogin();
    ASSERT_TRUE(WaitCalls("logIn", 1));
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    // The answer comes after the stop, so it leads straight to the logout. That logout is never
    // answered here, which leaves the bound as the only thing that can end the stop.
    ssl_login_result(MSG_LOGIN_SUCCESS, 0, 0);
    ASSERT_TRUE(WaitCalls("logOut", 1));
    // The start that never reached the tunnel is completed too.
    ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; }));
    EXPECT_TRUE(done_.last_start().has_value());
    Advance(kStopLogoutBound - 1s);
    Settle();
    EXPECT_EQ(done_.stop_count(), 0);
    Advance(1s);
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }));
}

TEST_F(ProviderTest, StopInvalidatesTheReconnectTimer) {
    StartApp(AppProfile(home_));
    DriveToTunnelUp();
    cnem_start_result(MSG_TUNNEL_RECONNECT_FAILED);
    ASSERT_TRUE(WaitCalls("logOut", 1));
    ssl_login_out(SSL_LOGOUT_RESULT);
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    // The first logout belonged to the failed reconnect and is over. The stop asks for another
    // one, so it waits for a second answer before it completes.
    ASSERT_TRUE(WaitCalls("logOut", 2));
    EXPECT_FALSE(Settle().reconnectTimer);
    ssl_login_out(SSL_LOGOUT_RESULT);
    ASSERT_TRUE(Eventually([&] { return done_.stop_count() == 1; }));
    // The timer had been armed by the failed reconnect. Three intervals without a second first
    // connect show that the stop removed it for good.
    Advance(kReconnectInterval * 3);
    Settle();
    EXPECT_EQ(Count("firstConn"), 1u);
}

// ---- the kinds of start ----

TEST_F(ProviderTest, LogOnlyStartStartsNothingAndStopsAtOnce) {
    Make();
    provider_->start_tunnel(Dictionary{{"action", Value("getLog")}}, done_.start());
    // Nothing is waited for: the completion has been called by the time start_tunnel returns, and
    // the same holds for the stop below.
    ASSERT_EQ(done_.start_count(), 1u);
    EXPECT_EQ(done_.last_start(), std::nullopt);
    EXPECT_TRUE(provider_->logOnly());
    // The provider runs but has no engine behind it, so a password change is turned down with 1
    // instead of being passed on.
    EXPECT_EQ(provider_->modifyPassword(SslModifyPwdInfo{}), 1u);
    provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
    EXPECT_EQ(done_.stop_count(), 1);
    EXPECT_FALSE(provider_->logOnly());
    Settle();
    const std::lock_guard lock(script_->mu);
    EXPECT_EQ(script_->registrations, 0);
    EXPECT_TRUE(script_->calls.empty());
}

TEST_F(ProviderTest, SystemStartTakesTheStoredProfileOfItsName) {
    struct Case {
        const char *name;
        std::optional<ios::Array> stored;
        bool connects;
    };
    // The second profile of the same name has another address, so the address in the first
    // connect's record tells which of the two was taken. The one with reconnection switched off
    // must be refused although its name fits.
    Dictionary off = AppProfile(home_);
    off["autoReconnect"] = Value("0");
    Dictionary second = AppProfile(home_);
    second["serverAddress"] = Value("198.18.0.9");
    const std::vector<Case> cases = {
        {"first of its name",
         ios::Array{Value(AppProfile(home_, "lab")), Value(AppProfile(home_)), Value(second)},
         true},
        {"automatic reconnect off", ios::Array{Value(off)}, false},
        {"no profile of its name", ios::Array{Value(AppProfile(home_, "lab"))}, false},
        {"no profiles", std::nullopt, false},
    };
    for (const Case &c : cases) {
        script_ = std::make_shared<ScriptedEngine::Script>();
        // A provider of an earlier case may have completed its start as it was destroyed, so the
        // list is emptied to let the counts below begin at zero.
        done_.clear_starts();
        // The item outlives a case, and the case without profiles needs it to be absent, not just
        // empty.
        KeyChainManager::getInstance().deleteItem(kVpnInfoKey);
        if (c.stored) {
            StoreProfiles(*c.stored);
        }
        StartSystem("office");
        if (c.connects) {
            ASSERT_TRUE(WaitCalls("firstConn", 1)) << c.name;
            EXPECT_EQ(Text(Last("firstConn").bytes, 264, 128), "198.18.0.1") << c.name;
            EXPECT_TRUE(Settle().isAutoConnect) << c.name;
            EXPECT_EQ(done_.start_count(), 0u) << c.name;
        } else {
            ASSERT_TRUE(Eventually([&] { return done_.start_count() == 1; })) << c.name;
            EXPECT_TRUE(done_.last_start().has_value()) << c.name;
            EXPECT_EQ(Count("firstConn"), 0u) << c.name;
            // Nothing was started, so the stop has nothing to wait for.
            const int stops = done_.stop_count();
            provider_->stop_tunnel(ios::NEProviderStopReason::kUserInitiated, done_.stop());
            ASSERT_TRUE(Eventually([&] { return done_.stop_count() == stops + 1; })) << c.name;
            EXPECT_EQ(Count("logOut"), 0u) << c.name;
        }
        provider_.reset();
    }
}

TEST_F(ProviderTest, PasswordChangeGoesToTheRunningEngineOnly) {
    SslModifyPwdInfo info{};
    CopyRecordText(info.oldPassword, "old");
    CopyRecordText(info.newPassword, "new");
    Make();
    // Before a start there is no engine to take the request, so the call fails with 1 and nothing
    // is recorded. The same request succeeds with 0 once the engine runs, even though no login has
    // gone out.
    EXPECT_EQ(provider_->modifyPassword(info), 1u);
    EXPECT_EQ(Count("modifyPwd"), 0u);
    provider_->start_tunnel(AppProfile(home_), done_.start());
    ASSERT_TRUE(WaitCalls("firstConn", 1));
    EXPECT_EQ(provider_->modifyPassword(info), 0u);
    ASSERT_EQ(Count("modifyPwd"), 1u);
    // The old password fills the first 128 bytes of the record and the new one the next 128;
    // swapping the two would be caught here.
    EXPECT_EQ(Text(Last("modifyPwd").bytes, 0, 128), "old");
    EXPECT_EQ(Text(Last("modifyPwd").bytes, 128, 128), "new");
    // The result is handed to the provider directly and not through the adapter's message, and the
    // record is read without a Settle, so it must be written before the call returns.
    provider_->modifyPasswordResult(0x40001);
    EXPECT_EQ(AppResultItem(), (Dictionary{{"source", Value("appex")},
                                           {"type", Value("modifyPassword")},
                                           {"result", Value(Decimal(0x40001))}}));
}

TEST_F(ProviderTest, LogLevelComesFromTheStoredItem) {
    // The level is stored as text and before the start, which is when the provider is expected to
    // read it into the process-wide value.
    ASSERT_EQ(KeyChainManager::getInstance().save(kLogLevelKey, Value("2")), 0);
    StartApp(AppProfile(home_));
    EXPECT_EQ(g_lLogLevel.load(), 2);
}

}  // namespace
}  // namespace pelk::ext::test
