// What the service passes on of an extension's output, the launcher alone
// as the service's loop runs it: lines whole, escaped and ended, repeats of
// a line counted and told while the extension runs, long lines cut with a
// line that says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/network_extension/service/extension_output.h"
#include "ios_layer/network_extension/service/launcher_linux.h"
#include "ios_layer/network_extension/service/output_queue.h"
#include "ios_layer/network_extension/tests/ne_test_util.h"

namespace pelk::ios::test {
namespace {

// The fake extension started by the launcher alone, as the service's loop
// runs it, with exit_file as its "fake-provider-exit" (and told to stay
// after writing, when hold); what is passed on goes to a file.
struct LaunchedFake {
    LaunchedFake(const std::string &exit_file, bool hold) {
        EXPECT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        std::ofstream(tmp.file("fake-provider-exit")) << exit_file;
        if (hold) {
            std::ofstream(tmp.file("fake-provider-hold")) << "\n";
        }
        out.reset(::open(captured.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        EXPECT_TRUE(out);
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ours.reset(pair[0]);
        launcher = std::make_unique<ne::LinuxProviderLauncher>(ne::LaunchSpec{
            PELK_FAKE_PROVIDER_PATH, ::geteuid(), ::getegid(), tmp.path(), out.get()});
        std::string why;
        process = launcher->launch(ne::UniqueFd(pair[1]), &why);
        EXPECT_TRUE(process) << why;
    }

    // What was passed on, once the launcher's queue, its writer, has ended.
    std::string passed_on() {
        process.reset();
        launcher.reset();
        std::ifstream in(captured, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    TempDir tmp;
    const std::string captured = tmp.file("service-stderr");
    ne::UniqueFd out;
    ne::UniqueFd ours;
    std::unique_ptr<ne::LinuxProviderLauncher> launcher;
    std::unique_ptr<ne::ProviderProcess> process;
};

// What the service passes on of an extension that writes text to its
// standard error and ends.
std::string passed_on_of(const std::string &text) {
    LaunchedFake fake("0 1\n" + text, false);
    if (!fake.process) {
        return {};
    }
    for (bool more = true; more;) {
        pollfd p{fake.process->output_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, static_cast<int>(kEventBound.count() * 1000)), 1);
        more = fake.process->read_output();
    }
    int status = -1;
    EXPECT_TRUE(fake.process->reap(&status));
    return fake.passed_on();
}

// What the service passes on of an extension's output: each line whole,
// escaped and ended; a line the same as the one before it counted, not
// passed, and the count said on a line of its own before the next line that
// differs or at the end; of a line too long, its start and a line that says
// how much was left out.
TEST(ExtensionOutput, OnlyALineTheSameAsTheOneBeforeIsLeftOutAndEveryLineStandsWhole) {
    // An extension started for its logs alone answers each request with
    // the same two console lines, but for the writer's thread, which the
    // pool hands out as it likes: no line is the same as the one before.
    std::string collection;
    for (int i = 0; i < 30; ++i) {
        const std::string thread = std::to_string(139872000000000 + (i % 3) * 4096);
        collection += "PelkClient_API_Service_WriteLog [" + thread +
                      ",119] handleAppMessage: handleAppMessage action : getLogData\n"
                      "PelkClient_API_Service_WriteLog [" +
                      thread + ",96] getLogFileWithAction: getLogFileWithAction\n";
    }
    const std::string same = "connect: errno 111\n";
    std::string five_same;
    for (int i = 0; i < 5; ++i) {
        five_same += same;
    }
    const std::string four_left_out = "pelkvpnd: 4 lines (" + std::to_string(4 * same.size()) +
                                      " bytes) of the extension's output the same as the line "
                                      "before, left out\n";
    const std::string long_start(ne::kMaxRelayedLine, 'z');
    const std::string long_line = long_start + std::string(5000, 'y');
    const std::string cut = "pelkvpnd: the extension's line above was longer than " +
                            std::to_string(ne::kMaxRelayedLine) +
                            " bytes: its last 5000 bytes left out\n";
    struct Case {
        const char *name;
        std::string text;
        std::string passed;
    };
    const std::vector<Case> cases = {
        {"a collection", collection, collection},
        {"a line that differs only in a number", "connect: errno 111\nconnect: errno 113\n",
         "connect: errno 111\nconnect: errno 113\n"},
        {"result codes", "result 0x30007\nresult 0x30012\nresult 0x30007\n",
         "result 0x30007\nresult 0x30012\nresult 0x30007\n"},
        {"repeats, then another line", five_same + "stopTunnel\n",
         same + four_left_out + "stopTunnel\n"},
        {"repeats to the end", five_same, same + four_left_out},
        {"repeats to an unended end", five_same + "connect: errno 111",
         same + "pelkvpnd: 5 lines (" + std::to_string(5 * same.size() - 1) +
             " bytes) of the extension's output the same as the line before, left out\n"},
        // A line cut at its end is passed on with one.
        {"an unended line", "first\nlast", "first\nlast\n"},
        {"a line too long, then another", long_line + "\nnext\n",
         long_start + "\n" + cut + "next\n"},
        {"a line too long, the same again", long_line + "\n" + long_line + "\n",
         long_start + "\n" + cut + long_start + "\n" + cut},
        {"a line too long at the end", long_line, long_start + "\n" + cut},
        {"escape sequences and controls",
         "\x1b]0;owned\x07\x1b[2J\x1b[Hpelkvpnd: fake\rline\tend\x7f \xc2\x9b\n",
         "\\x1b]0;owned\\x07\\x1b[2J\\x1b[Hpelkvpnd: fake\\rline\\tend\\x7f \\xc2\\x9b\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(passed_on_of(c.text), c.passed) << c.name;
    }
}

// What the loop passes on while the extension runs, read until it is
// expected (a timer beside the output wakes the loop when something is
// due), then what it holds once the extension was killed.
std::string passed_on_while_running(LaunchedFake &fake, const std::string &expected) {
    auto written = [&] {
        std::ifstream in(fake.captured, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    const auto bound = std::chrono::steady_clock::now() + kEventBound;
    while (written() != expected && std::chrono::steady_clock::now() < bound) {
        pollfd p{fake.process->output_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            EXPECT_TRUE(fake.process->read_output()) << "the extension still runs";
        }
    }
    int status = 0;
    fake.process->kill();
    EXPECT_TRUE(fake.process->reap(&status));
    EXPECT_EQ(status, -SIGKILL);
    return fake.passed_on();
}

// An extension that writes a line again and again and then goes quiet,
// still running: the count comes while it runs, not with its next line or
// its end.
TEST(ExtensionOutput, RepeatsAreToldWhileTheExtensionRunsOnSilently) {
    const std::string line = "still waiting for the gateway\n";
    LaunchedFake fake("0 50\n" + line, true);
    ASSERT_TRUE(fake.process);
    const std::string told = line + "pelkvpnd: 49 lines (" + std::to_string(49 * line.size()) +
                             " bytes) of the extension's output the same as the line before, "
                             "left out\n";
    // The loop's part, as long as the extension runs: read whenever the
    // output is ready (the count is due a second after the first repeat,
    // which only a timer beside the output tells), until the count was
    // written.
    EXPECT_EQ(passed_on_while_running(fake, told), told);
}

// An extension whose last words have no ending and that then waits,
// silent: they are passed on while it runs, with an ending, and nothing
// more comes of them when it is killed.
TEST(ExtensionOutput, ALineWithoutItsEndingIsPassedOnWhileTheExtensionRuns) {
    LaunchedFake fake("0 1\nfirst\nwaiting for the gateway: ", true);
    ASSERT_TRUE(fake.process);
    EXPECT_EQ(passed_on_while_running(fake, "first\nwaiting for the gateway: \n"),
              "first\nwaiting for the gateway: \n");
}

// The relay alone, on its own clock. A line dropped for want of allowance
// is not passed on, and neither are its repeats: they are dropped, counted
// with it, never told as "the same as the line before" beside the line
// that was passed on before them. A line without its ending is passed on a
// second after its first byte, not before, and its rest on a line of its
// own.
TEST(ExtensionOutput, ADroppedLinesRepeatsAreNeverToldAsTheSameAsTheLineBefore) {
    using Clock = ne::ExtensionOutput::Clock;
    TempDir tmp;
    const std::string captured = tmp.file("service-stderr");
    // Lines of 64 bytes with their ending, each of its own, that spend the
    // whole allowance.
    static_assert(ne::kOutputBurst % 64 == 0);
    std::string burst;
    for (size_t i = 0; i < ne::kOutputBurst / 64; ++i) {
        char line[65];
        std::snprintf(line, sizeof line, "line %058zu\n", i);
        burst += line;
    }
    ASSERT_EQ(burst.size(), ne::kOutputBurst);
    const std::string dropped = "the gateway refused the address\n";
    std::string five_dropped;
    for (int i = 0; i < 5; ++i) {
        five_dropped += dropped;
    }
    {
        ne::UniqueFd out(::open(captured.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        auto queue = std::make_shared<ne::OutputQueue>(out.get());
        ne::ExtensionOutput relay(queue);
        const Clock::time_point t0 = Clock::now();
        relay.take(burst, t0);
        relay.take(five_dropped, t0);
        // The allowance has come back.
        const Clock::time_point later = t0 + std::chrono::seconds(10);
        relay.take("stopTunnel\nwaiting", later);
        EXPECT_EQ(relay.due(), later + ne::kUnendedLineAfter);
        relay.tell_due(later + ne::kUnendedLineAfter - std::chrono::milliseconds(1));
        relay.tell_due(later + ne::kUnendedLineAfter);
        relay.take(" still\n", later + 2 * ne::kUnendedLineAfter);
        relay.end(later + 2 * ne::kUnendedLineAfter);
        ASSERT_TRUE(queue->drain(std::chrono::milliseconds(kEventBound)));
    }
    std::ifstream in(captured, std::ios::binary);
    const std::string passed((std::istreambuf_iterator<char>(in)), {});
    const std::string expected = burst + "pelkvpnd: " + std::to_string(five_dropped.size()) +
                                 " bytes of the extension's output dropped (more than " +
                                 std::to_string(ne::kOutputBurst) +
                                 " bytes at once)\nstopTunnel\nwaiting\n still\n";
    EXPECT_EQ(passed.substr(std::min(passed.size(), burst.size())), expected.substr(burst.size()));
    EXPECT_EQ(passed.substr(0, burst.size()), burst);
    EXPECT_EQ(passed.find("the same as the line before"), std::string::npos);
}

// Lines dropped just after a notice of drops was told are told a second
// later. A line that passes meanwhile and repeats has its count told right
// after it, before that notice: "the same as the line before" never stands
// beside the notice.
TEST(ExtensionOutput, RepeatsAreToldBesideTheirLineAlsoWhenANoticeOfDropsComesDueFirst) {
    using Clock = ne::ExtensionOutput::Clock;
    using std::chrono::milliseconds;
    TempDir tmp;
    const std::string captured = tmp.file("service-stderr");
    std::string burst;
    for (size_t i = 0; i < ne::kOutputBurst / 64; ++i) {
        char line[65];
        std::snprintf(line, sizeof line, "line %058zu\n", i);
        burst += line;
    }
    const std::string dropped_first(99, 'a');
    const std::string dropped_next(99, 'b');
    {
        ne::UniqueFd out(::open(captured.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(out);
        auto queue = std::make_shared<ne::OutputQueue>(out.get());
        ne::ExtensionOutput relay(queue);
        const Clock::time_point t0 = Clock::now();
        relay.take(burst + dropped_first + "\n", t0);
        // 80 bytes of allowance back: a short line passes with the notice
        // before it, the long one after it is dropped.
        relay.take("x\n" + dropped_next + "\n", t0 + milliseconds(5));
        relay.take("refused\nrefused\nrefused\nrefused\nrefused\n", t0 + milliseconds(10));
        // The notice of the second drop comes due first.
        const std::optional<Clock::time_point> due = relay.due();
        ASSERT_TRUE(due);
        EXPECT_EQ(*due, t0 + milliseconds(5) + ne::kNoticeInterval);
        relay.tell_due(*due);
        relay.end(*due + ne::kRepeatsToldAfter);
        ASSERT_TRUE(queue->drain(std::chrono::milliseconds(kEventBound)));
    }
    std::ifstream in(captured, std::ios::binary);
    const std::string passed((std::istreambuf_iterator<char>(in)), {});
    const std::string expected =
        "pelkvpnd: 100 bytes of the extension's output dropped (more than " +
        std::to_string(ne::kOutputBurst) +
        " bytes at once)\nx\nrefused\npelkvpnd: 4 lines (32 bytes) of the extension's output "
        "the same as the line before, left out\npelkvpnd: 100 bytes of the extension's output "
        "dropped (more than " +
        std::to_string(ne::kOutputBurst) + " bytes at once)\n";
    EXPECT_EQ(passed.substr(std::min(passed.size(), burst.size())), expected);
}

}  // namespace
}  // namespace pelk::ios::test
