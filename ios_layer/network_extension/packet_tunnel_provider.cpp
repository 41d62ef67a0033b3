#include "ios_layer/network_extension/packet_tunnel_provider.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/provider_channel.h"

namespace pelk::ios {

namespace ne {

// Reads the service's frames and calls the provider's entry points on the
// provider queue.
class ProviderHost {
public:
    ProviderHost(int channel_fd, const PacketTunnelProviderFactory &factory)
        : channel_(std::make_shared<ProviderChannel>(UniqueFd(channel_fd))),
          factory_(factory),
          queue_(SerialQueue::create("pelk.provider")) {}

    int run();

private:
    // False when the frame breaks the protocol.
    bool handle(Frame frame, std::vector<UniqueFd> &fds);
    bool start(const Frame &frame, UniqueFd tun);
    void stop(const Frame &frame);
    void begin_stop(NEProviderStopReason reason);
    // The channel ended without a stop, or the stop asked for has not
    // completed: the provider gets its stop and at most kOrphanedStopBound
    // to complete it.
    void stop_orphaned();
    void app_message(Frame frame);
    void shut_down();

    std::shared_ptr<ProviderChannel> channel_;
    const PacketTunnelProviderFactory &factory_;
    std::shared_ptr<SerialQueue> queue_;
    std::unique_ptr<NEPacketTunnelProvider> provider_;
    bool stop_asked_ = false;
    // Signalled when the provider completes its stop.
    std::shared_ptr<Semaphore> stopped_ = std::make_shared<Semaphore>();
    std::shared_ptr<std::atomic<bool>> stop_completed_ = std::make_shared<std::atomic<bool>>(false);
};

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Answers one app message once; the last copy of its completion dropped
// without an answer tells the service that no answer will come.
struct MessageReply {
    std::shared_ptr<ProviderChannel> channel;
    uint32_t id;
    std::atomic<bool> answered{false};

    ~MessageReply() {
        if (!answered) {
            channel->send(MessageType::kAppMessageDropped, id, Json::object());
        }
    }
};

bool peer_is_service(int fd) {
    const std::optional<PeerCredentials> peer = peer_credentials(fd);
    if (!peer) {
        foundation_log(LogLevel::kError, "provider: channel has no peer credentials: %s",
                       std::strerror(errno));
        return false;
    }
    if (peer->uid != 0 && peer->uid != ::getuid()) {
        foundation_log(LogLevel::kError, "provider: channel peer uid %u is not the service",
                       static_cast<unsigned>(peer->uid));
        return false;
    }
    return true;
}

}  // namespace

int ProviderHost::run() {
    if (!peer_is_service(channel_->fd())) {
        channel_->close();
        return 1;
    }
    FrameReader reader;
    std::vector<uint8_t> buf(kReadChunk);
    std::vector<UniqueFd> fds;
    int status = 0;
    for (bool reading = true; reading;) {
        const ssize_t n = recv_with_fds(channel_->fd(), buf.data(), buf.size(), &fds);
        if (n <= 0) {
            if (n < 0) {
                foundation_log(LogLevel::kError, "provider: channel read failed: %s",
                               std::strerror(errno));
                status = 1;
            }
            break;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        Frame frame;
        std::string why;
        FrameReader::Status st;
        while (reading && (st = reader.next(frame, &why)) == FrameReader::Status::kFrame) {
            reading = handle(std::move(frame), fds);
        }
        if (reading && st == FrameReader::Status::kMalformed) {
            foundation_log(LogLevel::kError, "provider: malformed frame from the service (%s)",
                           log_escaped(why).c_str());
            reading = false;
        }
        if (!reading) {
            status = 1;
        }
    }
    // Nothing more comes from the service or reaches it: what the provider
    // still asks of it now fails at once.
    channel_->close();
    stop_orphaned();
    shut_down();
    return status;
}

bool ProviderHost::handle(Frame frame, std::vector<UniqueFd> &fds) {
    // Only the start carries a descriptor, and it arrives with the start's
    // first byte, so it is here by the time the start frame is whole.
    if (frame.type == MessageType::kProviderStart) {
        if (provider_ || fds.size() != 1) {
            foundation_log(LogLevel::kError, "provider: start %s with %zu descriptors",
                           provider_ ? "repeated" : "received", fds.size());
            return false;
        }
        UniqueFd tun = std::move(fds.front());
        fds.clear();
        return start(frame, std::move(tun));
    }
    if (!fds.empty() || !provider_) {
        foundation_log(LogLevel::kError, "provider: %s frame %s", message_type_name(frame.type),
                       provider_ ? "carried descriptors" : "before the start");
        return false;
    }
    switch (frame.type) {
        case MessageType::kProviderStop:
            stop(frame);
            return true;
        case MessageType::kAppMessage:
            app_message(std::move(frame));
            return true;
        case MessageType::kSettingsApplied:
            channel_->settings_answered(frame.id, error_from_json(frame.body));
            return true;
        default:
            foundation_log(LogLevel::kError, "provider: unexpected %s frame from the service",
                           message_type_name(frame.type));
            return false;
    }
}

bool ProviderHost::start(const Frame &frame, UniqueFd tun) {
    std::optional<Dictionary> options;
    if (const Json *o = json_object(frame.body, "options")) {
        std::string why;
        options = dictionary_from_json(*o, &why);
        if (!options) {
            foundation_log(LogLevel::kError, "provider: start options unreadable: %s",
                           log_escaped(why).c_str());
            return false;
        }
    }
    NETunnelProviderProtocol protocol;
    if (const Json *p = json_object(frame.body, "protocol")) {
        std::string why;
        std::optional<NETunnelProviderProtocol> read = protocol_from_json(*p, &why);
        if (!read) {
            foundation_log(LogLevel::kError, "provider: protocol unreadable: %s",
                           log_escaped(why).c_str());
            return false;
        }
        protocol = std::move(*read);
    }
    provider_ = factory_ ? factory_() : nullptr;
    if (!provider_) {
        foundation_log(LogLevel::kError, "provider: the factory made no provider");
        return false;
    }
    provider_->channel_ = channel_;
    provider_->flow_ = std::make_unique<NEPacketTunnelFlow>(std::move(tun));
    provider_->protocol_ = std::make_shared<const NETunnelProviderProtocol>(std::move(protocol));
    NEPacketTunnelProvider *p = provider_.get();
    std::shared_ptr<ProviderChannel> channel = channel_;
    queue_->async([p, channel, options = std::move(options)] {
        p->start_tunnel(options, [channel](std::optional<NEError> error) {
            Json body = Json::object();
            if (error) {
                body["error"] = error_to_json(*error);
            }
            channel->send(MessageType::kStartCompleted, 0, std::move(body));
        });
    });
    return true;
}

void ProviderHost::stop(const Frame &frame) {
    begin_stop(static_cast<NEProviderStopReason>(json_integer(frame.body, "reason").value_or(0)));
}

void ProviderHost::begin_stop(NEProviderStopReason reason) {
    if (stop_asked_) {
        return;
    }
    stop_asked_ = true;
    NEPacketTunnelProvider *p = provider_.get();
    std::shared_ptr<ProviderChannel> channel = channel_;
    std::shared_ptr<std::atomic<bool>> once = stop_completed_;
    std::shared_ptr<Semaphore> stopped = stopped_;
    queue_->async([p, channel, once, stopped, reason] {
        p->stop_tunnel(reason, [channel, once, stopped] {
            if (!once->exchange(true)) {
                channel->send(MessageType::kStopCompleted, 0, Json::object());
                stopped->signal();
            }
        });
    });
}

void ProviderHost::stop_orphaned() {
    if (!provider_ || stop_completed_->load()) {
        return;
    }
    // The service is gone (or broke the protocol) while the provider still
    // holds its tunnel: with the network still the extension's, the
    // provider ends what it can before the process does.
    foundation_log(LogLevel::kWarning,
                   "provider: the service's channel ended %s: stopping the provider",
                   stop_asked_ ? "before the stop completed" : "without a stop");
    begin_stop(NEProviderStopReason::kNone);
    if (!stopped_->wait_for(kOrphanedStopBound)) {
        foundation_log(LogLevel::kError, "provider: the stop did not complete within %lld s",
                       static_cast<long long>(kOrphanedStopBound.count()));
    }
}

void ProviderHost::app_message(Frame frame) {
    auto reply = std::make_shared<MessageReply>();
    reply->channel = channel_;
    reply->id = frame.id;
    NEPacketTunnelProvider *p = provider_.get();
    queue_->async([p, reply, message = std::move(frame.payload)]() mutable {
        NEPacketTunnelProvider::AppMessageCompletion completion = [reply](
                                                                      std::optional<Data> data) {
            if (reply->answered.exchange(true)) {
                foundation_log(LogLevel::kWarning, "provider: message %u answered twice",
                               reply->id);
                return;
            }
            const bool has_data = data.has_value();
            reply->channel->send(MessageType::kAppMessageReply, reply->id, {{"hasData", has_data}},
                                 has_data ? std::move(*data) : std::vector<uint8_t>());
        };
        reply.reset();
        p->handle_app_message(message, std::move(completion));
    });
}

void ProviderHost::shut_down() {
    channel_->close();
    if (provider_ && provider_->flow_) {
        provider_->flow_->close();
    }
    // Whatever the provider queue still holds runs before the provider goes,
    // and so does every settings completion handed out: a completion may
    // reach the provider and its flow until it returns. A completion may
    // queue work on the provider queue, and that work may ask for settings
    // again (canceled now, yet completed all the same), so both are drained
    // until a pass finds no completion left.
    do {
        dispatch_sync(*queue_, [] {});
    } while (channel_->wait_for_completions());
    provider_.reset();
}

}  // namespace ne

NEPacketTunnelProvider::NEPacketTunnelProvider() = default;
NEPacketTunnelProvider::~NEPacketTunnelProvider() = default;

void NEPacketTunnelProvider::handle_app_message(const Data &, AppMessageCompletion completion) {
    completion(std::nullopt);
}

void NEPacketTunnelProvider::sleep(std::function<void()> completion) {
    if (completion) {
        completion();
    }
}

void NEPacketTunnelProvider::wake() {}

void NEPacketTunnelProvider::set_tunnel_network_settings(
    const std::optional<NEPacketTunnelNetworkSettings> &settings, SettingsCompletion completion) {
    if (!channel_) {
        if (completion) {
            global_queue().async([completion] {
                completion(NEError::tunnel(NETunnelProviderError::kNetworkSettingsCanceled,
                                           "the tunnel has not started"));
            });
        }
        return;
    }
    channel_->request_settings(settings ? settings_to_json(*settings) : ne::Json(nullptr),
                               std::move(completion));
}

NEPacketTunnelFlow &NEPacketTunnelProvider::packet_flow() {
    return *flow_;
}

std::shared_ptr<const NETunnelProviderProtocol> NEPacketTunnelProvider::protocol_configuration()
    const {
    return protocol_;
}

void NEPacketTunnelProvider::cancel_tunnel_with_error(const std::optional<NEError> &error) {
    if (!channel_) {
        return;
    }
    ne::Json body = ne::Json::object();
    if (error) {
        body["error"] = ne::error_to_json(*error);
    }
    channel_->send(ne::MessageType::kCancelTunnel, 0, std::move(body));
}

void NEPacketTunnelProvider::set_reasserting(bool reasserting) {
    if (reasserting_.exchange(reasserting) == reasserting || !channel_) {
        return;
    }
    channel_->send(ne::MessageType::kReasserting, 0, {{"reasserting", reasserting}});
}

bool NEPacketTunnelProvider::reasserting() const {
    return reasserting_;
}

int run_packet_tunnel_provider_on(int channel_fd, const PacketTunnelProviderFactory &factory) {
    ne::ProviderHost host(channel_fd, factory);
    return host.run();
}

namespace {

// The extension runs as the configured user, who must not be able to read
// its memory or take its descriptors (the service's channel, the TUN
// device) with ptrace or pidfd_getfd. The service runs only a program that
// user cannot read, which the kernel keeps undumpable from the exec on; the
// extension makes sure of it itself as well, before main and again on
// entry.
void make_undumpable() {
    if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
        foundation_log(LogLevel::kError, "provider: cannot be made undumpable: %s",
                       std::strerror(errno));
    }
}

[[gnu::constructor]] void undumpable_when_started_by_the_service() {
    if (::getenv(kProviderChannelEnv) != nullptr) {
        ::prctl(PR_SET_DUMPABLE, 0);
    }
}

}  // namespace

int run_packet_tunnel_provider(const PacketTunnelProviderFactory &factory) {
    make_undumpable();
    const char *env = ::getenv(kProviderChannelEnv);
    char *end = nullptr;
    const long fd = env != nullptr ? std::strtol(env, &end, 10) : -1;
    struct stat st {};
    if (env == nullptr || *end != '\0' || fd < 3 || fd > 65535 ||
        ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        foundation_log(LogLevel::kError, "provider: %s names no channel to the VPN service",
                       kProviderChannelEnv);
        return 1;
    }
    ::unsetenv(kProviderChannelEnv);
    return run_packet_tunnel_provider_on(static_cast<int>(fd), factory);
}

}  // namespace pelk::ios
