// Tunnels started for an app's logs alone, against the real service on a
// thread of the test process with the test provider as the extension. The
// apps that ask for the logs are raw connections of their own (as other app
// processes hold them); the test's own service client plays the person's
// app, which never asked for the logs.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>

#include "ios_layer/foundation/value_json.h"
#include "ios_layer/network_extension/service/vpnd_service.h"
#include "ios_layer/network_extension/tests/in_process_platform.h"
#include "ios_layer/network_extension/tests/service_harness.h"
#include "ios_layer/network_extension/unix_socket.h"

namespace pelk::ios::test {
namespace {

using Json = ne::Json;
// Statuses by name, in the order told.
using Told = std::vector<std::string>;

Told names(const std::vector<NEVPNStatus> &statuses) {
    Told out;
    for (const NEVPNStatus s : statuses) {
        out.push_back(status_name(s));
    }
    return out;
}

// An app on a connection of its own: its requests, each read up to its
// answer, and every status it is told of.
class RawApp {
public:
    explicit RawApp(const std::string &socket) : fd_(ne::connect_unix(socket)) {
        EXPECT_TRUE(fd_) << "no connection to " << socket;
    }

    // The answer's body to a request; nothing when none came.
    std::optional<Json> request(ne::MessageType type, Json body,
                                std::vector<uint8_t> payload = {}) {
        ne::Frame f;
        f.type = type;
        f.id = next_id_++;
        f.body = std::move(body);
        f.payload = std::move(payload);
        const std::vector<uint8_t> bytes = ne::encode_frame(f).value();
        if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
            return std::nullopt;
        }
        const std::optional<ne::Frame> answer = read_until(
            [&](const ne::Frame &r) { return r.type == ne::MessageType::kResult && r.id == f.id; });
        return answer ? std::optional<Json>(answer->body) : std::nullopt;
    }

    // The error of the answer to a start for logs of id ("" when taken).
    std::string start_for_logs(const std::string &id, Json options = Json::object()) {
        options["action"] = "getLog";
        return error_of(
            request(ne::MessageType::kStart, {{"identifier", id}, {"options", options}}));
    }
    std::string stop(const std::string &id) {
        return error_of(request(ne::MessageType::kStop, {{"identifier", id}}));
    }

    // Sends a provider message; the extension's reply as text, or the
    // refusal ("refused: ...").
    std::string ask(const std::string &id, const std::string &action) {
        const std::string text = "{\"action\":\"" + action + "\"}";
        const uint32_t request = next_id_;
        const std::string error =
            error_of(request_with_payload({{"identifier", id}, {"wantsReply", true}},
                                          std::vector<uint8_t>(text.begin(), text.end())));
        if (!error.empty()) {
            return "refused: " + error;
        }
        const std::optional<ne::Frame> reply = read_until([&](const ne::Frame &r) {
            return (r.type == ne::MessageType::kMessageReply ||
                    r.type == ne::MessageType::kMessageDropped) &&
                   r.id == request;
        });
        if (!reply) {
            return "no reply";
        }
        return reply->type == ne::MessageType::kMessageDropped
                   ? "dropped"
                   : std::string(reply->payload.begin(), reply->payload.end());
    }

    // The statuses of id as the app has been told of them so far.
    Told statuses(const std::string &id) {
        drain();
        std::vector<NEVPNStatus> out;
        for (const auto &[told, status] : told_) {
            if (told == id) {
                out.push_back(status);
            }
        }
        return names(out);
    }

    // Waits until the app has been told status for id the given number of
    // times.
    bool wait_status(const std::string &id, NEVPNStatus status, size_t times = 1) {
        auto count = [&] {
            return static_cast<size_t>(std::count(told_.begin(), told_.end(),
                                                  std::pair<std::string, NEVPNStatus>{id, status}));
        };
        if (count() >= times) {
            return true;
        }
        return read_until([&](const ne::Frame &) { return count() >= times; }).has_value();
    }

    void close() { fd_.reset(); }
    // The app reads nothing more: the service's next send to it fails at
    // once (EPIPE), while the service has not seen the app go.
    void stop_reading() { ASSERT_EQ(::shutdown(fd_.get(), SHUT_RD), 0); }

private:
    std::optional<Json> request_with_payload(Json body, std::vector<uint8_t> payload) {
        return request(ne::MessageType::kSendMessage, std::move(body), std::move(payload));
    }

    static std::string error_of(const std::optional<Json> &answer) {
        if (!answer) {
            return "no answer";
        }
        return answer->contains("error") ? (*answer)["error"].dump() : "";
    }

    // Reads frames (recording statuses) until done(frame) holds for one,
    // which it returns; nothing when the bound passed or the service closed
    // the connection. Frames read past another's wait stay queued.
    template <typename Done>
    std::optional<ne::Frame> read_until(Done done) {
        for (auto it = queued_.begin(); it != queued_.end(); ++it) {
            if (done(*it)) {
                ne::Frame f = std::move(*it);
                queued_.erase(it);
                return f;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + kEventBound;
        for (;;) {
            ne::Frame f;
            while (reader_.next(f) == ne::FrameReader::Status::kFrame) {
                if (f.type == ne::MessageType::kStatusChanged) {
                    told_.emplace_back(f.body.value("identifier", ""),
                                       static_cast<NEVPNStatus>(f.body.value("status", 0)));
                }
                if (done(f)) {
                    return f;
                }
                if (f.type != ne::MessageType::kStatusChanged) {
                    queued_.push_back(std::move(f));
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
                return std::nullopt;
            }
        }
    }

    // What has come already, without waiting.
    void drain() {
        while (read_some(0)) {
            ne::Frame f;
            while (reader_.next(f) == ne::FrameReader::Status::kFrame) {
                if (f.type == ne::MessageType::kStatusChanged) {
                    told_.emplace_back(f.body.value("identifier", ""),
                                       static_cast<NEVPNStatus>(f.body.value("status", 0)));
                } else {
                    queued_.push_back(std::move(f));
                }
            }
        }
    }

    bool read_some(int timeout_ms) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (!fd_ || ::poll(&p, 1, timeout_ms) != 1) {
            return false;
        }
        uint8_t buf[65536];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            return false;
        }
        reader_.append(buf, static_cast<size_t>(n));
        return true;
    }

    ne::UniqueFd fd_;
    ne::FrameReader reader_;
    std::deque<ne::Frame> queued_;
    std::vector<std::pair<std::string, NEVPNStatus>> told_;
    uint32_t next_id_ = 1;
};

// The person's start options for the test provider: no settings, the start
// completes.
Dictionary persons_options() {
    return Dictionary{{"connectionName", Value("office")}};
}

class LogTunnelTest : public ServiceHarness {
protected:
    // The person's tunnels get bounds nothing waits out in a test: a tunnel
    // started for logs must end within its own.
    void SetUp() override {
        start_service(
            [this] { return in_process_platform(platform_log_); },
            [](ne::ServiceOptions &o) {
                o.bounds = ne::Session::Bounds{std::chrono::hours(1), std::chrono::hours(1)};
            });
        office_ = save("office");
        id_ = office_->identifier();
    }

    std::unique_ptr<RawApp> app() { return std::make_unique<RawApp>(socket_path()); }

    // The statuses of the office configuration the person's app was told.
    Told persons_statuses() { return names(statuses_.values()); }

    // Starts the person's tunnel and waits until it is connected (the
    // times-th connected the person's app is told of).
    void start_persons(size_t times = 1) {
        NEError error;
        ASSERT_TRUE(office_->connection().start_vpn_tunnel(persons_options(), &error))
            << describe(error);
        ASSERT_TRUE(wait_status(NEVPNStatus::kConnected, times)) << lines_.all();
    }

    // The options of the tunnel that answers the person's app.
    std::optional<Value> persons_tunnel_options() {
        const std::optional<Data> reply = ask(office_, "options");
        return value_from_json(reply ? std::string(reply->begin(), reply->end()) : "");
    }

    LogLines lines_;
    std::shared_ptr<PlatformLog> platform_log_ = std::make_shared<PlatformLog>();
    ManagerPtr office_;
    std::string id_;
};

const Value kLogOptions = Value(Dictionary{{"action", Value("getLog")}});

// A tunnel started for an app's logs lives as long as that app holds it:
// when the app goes, whatever way it ended, the tunnel ends with it, and the
// next start for logs starts a tunnel of its own.
TEST_F(LogTunnelTest, ATunnelStartedForLogsEndsWhenItsAppGoes) {
    std::unique_ptr<RawApp> first = app();
    ASSERT_EQ(first->start_for_logs(id_), "");
    ASSERT_TRUE(first->wait_status(id_, NEVPNStatus::kConnected));
    EXPECT_EQ(value_from_json(first->ask(id_, "options")), kLogOptions);
    first->close();
    ASSERT_TRUE(lines_.wait_for("session \"office\": disconnecting -> ended")) << lines_.all();
    EXPECT_NE(lines_.all().find("the last app that started the tunnel of " + id_ +
                                " for its logs has gone: stopping it"),
              std::string::npos)
        << lines_.all();

    std::unique_ptr<RawApp> second = app();
    ASSERT_EQ(second->start_for_logs(id_), "");
    ASSERT_TRUE(second->wait_status(id_, NEVPNStatus::kConnected));
    EXPECT_EQ(second->statuses(id_), (Told{"connecting", "connected"}));
}

// A status of the tunnel told to its apps while one of them has stopped
// reading: the send to that app fails, the service closes it there and then
// (it no longer holds the tunnel), and the status still reaches each of the
// others once, in order; they keep the tunnel. The app that fails lies
// between the others in the service's books, where its going reshapes them
// under the walk that tells the status.
TEST_F(LogTunnelTest, AnAppThatFailsItsStatusIsLetGoAndTheOthersAreToldOnce) {
    std::unique_ptr<RawApp> first = app();
    std::unique_ptr<RawApp> gone = app();
    std::unique_ptr<RawApp> last = app();
    ASSERT_EQ(first->start_for_logs(id_), "");
    ASSERT_TRUE(first->wait_status(id_, NEVPNStatus::kConnected));
    ASSERT_EQ(gone->start_for_logs(id_), "");
    ASSERT_EQ(last->start_for_logs(id_), "");
    ASSERT_NO_FATAL_FAILURE(gone->stop_reading());

    // The status change comes from the extension, asked by the last app.
    EXPECT_EQ(last->ask(id_, "reassert"), "ok");
    ASSERT_TRUE(last->wait_status(id_, NEVPNStatus::kReasserting));
    ASSERT_TRUE(lines_.wait_for("closing: write failed")) << lines_.all();
    EXPECT_EQ(last->ask(id_, "assert"), "ok");
    for (RawApp *told : {first.get(), last.get()}) {
        ASSERT_TRUE(told->wait_status(id_, NEVPNStatus::kConnected, 2));
    }
    EXPECT_EQ(first->statuses(id_), (Told{"connecting", "connected", "reasserting", "connected"}));
    EXPECT_EQ(last->statuses(id_), (Told{"connected", "reasserting", "connected"}));
    EXPECT_EQ(value_from_json(first->ask(id_, "options")), kLogOptions);
    EXPECT_EQ(lines_.all().find("for its logs has gone: stopping it"), std::string::npos)
        << lines_.all();
}

// Every app that asked for the logs keeps the tunnel until the last of them
// lets it go; the person's app, which did not ask, never sees it: neither
// its status nor a way to talk to it or stop it.
TEST_F(LogTunnelTest, EveryAppThatAskedKeepsTheTunnelAndNoOtherSeesIt) {
    std::unique_ptr<RawApp> first = app();
    std::unique_ptr<RawApp> second = app();
    ASSERT_EQ(first->start_for_logs(id_), "");
    ASSERT_TRUE(first->wait_status(id_, NEVPNStatus::kConnected));
    // The second app's start joins the running one, which it now sees.
    ASSERT_EQ(second->start_for_logs(id_), "");
    EXPECT_EQ(second->statuses(id_), Told{"connected"});
    EXPECT_EQ(value_from_json(second->ask(id_, "options")), kLogOptions);

    // The person's app sees the configuration disconnected, and its
    // requests reach nothing.
    EXPECT_EQ(office_->connection().status(), NEVPNStatus::kDisconnected);
    NEError error;
    EXPECT_FALSE(office_->connection().send_provider_message(text_data_of("{}"), &error, nullptr));
    EXPECT_NE(describe(error).find("no tunnel runs"), std::string::npos) << describe(error);
    office_->connection().stop_vpn_tunnel();
    load_all();  // answered after the stop
    std::unique_ptr<RawApp> other = app();
    const std::optional<Json> hello = other->request(ne::MessageType::kHello, Json::object());
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["statuses"],
              Json::array({{{"identifier", id_},
                            {"status", static_cast<int>(NEVPNStatus::kDisconnected)}}}));

    // The first app goes; the second one's tunnel goes on.
    first->close();
    EXPECT_EQ(second->ask(id_, "echo"), "{\"action\":\"echo\"}");
    EXPECT_EQ(second->statuses(id_), Told{"connected"});

    // The last one lets it go: to it the tunnel is gone at once, and the
    // tunnel ends.
    EXPECT_EQ(second->stop(id_), "");
    EXPECT_EQ(second->statuses(id_), (Told{"connected", "disconnected"}));
    ASSERT_TRUE(lines_.wait_for("session \"office\": disconnecting -> ended")) << lines_.all();
    EXPECT_NE(
        lines_.all().find("no app holds the tunnel of " + id_ + " started for logs: stopping it"),
        std::string::npos)
        << lines_.all();
    // The person's app was told of no tunnel in all this.
    EXPECT_EQ(persons_statuses(), Told{"disconnected"});
}

// An app lets go of the tunnel it started for its logs, whose extension
// hangs in its stop, and the person at once switches on in the same app:
// while the service ends that tunnel the person's start waits, and every
// app reads it as connecting, from the start on, until the person's tunnel
// is up; no app is told the configuration is disconnected in between.
TEST_F(LogTunnelTest, ThePersonsStartReadsConnectingWhileAHungTunnelForLogsEnds) {
    std::unique_ptr<RawApp> collecting = app();
    ASSERT_EQ(collecting->start_for_logs(id_, {{"stop", "never"}}), "");
    ASSERT_TRUE(collecting->wait_status(id_, NEVPNStatus::kConnected));
    EXPECT_EQ(collecting->stop(id_), "");
    const std::optional<Json> started =
        collecting->request(ne::MessageType::kStart,
                            {{"identifier", id_}, {"options", {{"connectionName", "office"}}}});
    ASSERT_TRUE(started);
    EXPECT_FALSE(started->contains("error")) << started->dump();

    // The log-only tunnel is still ending (its stop bound has not passed):
    // an app that looks reads the person's start, and the person's app was
    // told of it already.
    std::unique_ptr<RawApp> other = app();
    const std::optional<Json> hello = other->request(ne::MessageType::kHello, Json::object());
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["statuses"],
              Json::array(
                  {{{"identifier", id_}, {"status", static_cast<int>(NEVPNStatus::kConnecting)}}}));
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnecting)) << lines_.all();
    EXPECT_EQ(lines_.all().find("session \"office\": disconnecting -> ended"), std::string::npos)
        << "connecting told only after the log-only tunnel ended: " << lines_.all();

    ASSERT_TRUE(collecting->wait_status(id_, NEVPNStatus::kConnected, 2)) << lines_.all();
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnected)) << lines_.all();
    EXPECT_EQ(persons_tunnel_options(), Value(persons_options()));
    const Told told = collecting->statuses(id_);
    ASSERT_GE(told.size(), 5u) << ::testing::PrintToString(told);
    EXPECT_EQ(Told(told.begin(), told.begin() + 4),
              (Told{"connecting", "connected", "disconnected", "connecting"}));
    EXPECT_EQ(std::count(told.begin() + 3, told.end(), "disconnected"), 0)
        << ::testing::PrintToString(told);
    const Told persons = persons_statuses();
    EXPECT_EQ(std::count(persons.begin(), persons.end(), "disconnected"), 1)
        << ::testing::PrintToString(persons);
}

// The person switches on while another app's tunnel for logs hangs in its
// end, then off again before it has ended: the person's app hears
// connecting at the switch-on and disconnected at the switch-off, and no
// tunnel of the person's starts once the other has ended.
TEST_F(LogTunnelTest, APersonsWaitingStartStoppedReadsDisconnectedAtOnce) {
    std::unique_ptr<RawApp> collecting = app();
    ASSERT_EQ(collecting->start_for_logs(id_, {{"stop", "never"}}), "");
    ASSERT_TRUE(collecting->wait_status(id_, NEVPNStatus::kConnected));
    NEError error;
    ASSERT_TRUE(office_->connection().start_vpn_tunnel(persons_options(), &error))
        << describe(error);
    ASSERT_TRUE(wait_status(NEVPNStatus::kConnecting)) << lines_.all();
    office_->connection().stop_vpn_tunnel();
    ASSERT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2)) << lines_.all();
    EXPECT_EQ(lines_.all().find("session \"office\": disconnecting -> ended"), std::string::npos)
        << "told only after the tunnel for logs ended: " << lines_.all();
    ASSERT_TRUE(collecting->wait_status(id_, NEVPNStatus::kDisconnected));
    ASSERT_TRUE(lines_.wait_for("session \"office\": disconnecting -> ended")) << lines_.all();
    load_all();
    EXPECT_EQ(persons_statuses(), (Told{"disconnected", "connecting", "disconnected"}));
    EXPECT_EQ(office_->connection().status(), NEVPNStatus::kDisconnected);
}

// The person's start ends a tunnel started for logs whose extension does not
// answer the stop, without waiting for a logout it has none of: the person's
// tunnel comes up although the person's stop bound is an hour. The app that
// collected sees its tunnel end; the person's app sees only its own.
TEST_F(LogTunnelTest, ThePersonsStartEndsAHungTunnelForLogsAtOnce) {
    std::unique_ptr<RawApp> collecting = app();
    ASSERT_EQ(collecting->start_for_logs(id_, {{"stop", "never"}}), "");
    ASSERT_TRUE(collecting->wait_status(id_, NEVPNStatus::kConnected));
    ASSERT_NO_FATAL_FAILURE(start_persons());
    EXPECT_EQ(persons_tunnel_options(), Value(persons_options()));
    EXPECT_EQ(persons_statuses(), (Told{"disconnected", "connecting", "connected"}));
    EXPECT_TRUE(collecting->wait_status(id_, NEVPNStatus::kDisconnected));
    EXPECT_NE(lines_.all().find("no stop completion within 1000 ms"), std::string::npos)
        << lines_.all();
}

// An app's stop of the configuration it started for logs lets go of its
// start and nothing more: sent after the person's start has taken the
// configuration over (as a collection that ends just then sends it), it
// leaves the person's tunnel up. A start for logs beside the person's
// tunnel is refused rather than ending it or claiming it.
TEST_F(LogTunnelTest, AStopForLogsNeverEndsThePersonsTunnel) {
    std::unique_ptr<RawApp> collecting = app();
    ASSERT_EQ(collecting->start_for_logs(id_), "");
    ASSERT_TRUE(collecting->wait_status(id_, NEVPNStatus::kConnected));
    ASSERT_NO_FATAL_FAILURE(start_persons());
    EXPECT_EQ(collecting->stop(id_), "");
    std::unique_ptr<RawApp> late = app();
    EXPECT_NE(late->start_for_logs(id_).find("another tunnel runs"), std::string::npos);
    EXPECT_EQ(persons_tunnel_options(), Value(persons_options()));
    EXPECT_EQ(office_->connection().status(), NEVPNStatus::kConnected);
    EXPECT_EQ(persons_statuses(), (Told{"disconnected", "connecting", "connected"}));
    // The app's next stop is a stop like any other.
    EXPECT_EQ(collecting->stop(id_), "");
    EXPECT_TRUE(wait_status(NEVPNStatus::kDisconnected, 2));
}

}  // namespace
}  // namespace pelk::ios::test
