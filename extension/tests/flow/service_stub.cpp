#include "extension/tests/flow/service_stub.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ios_layer/network_extension/wire.h"

namespace pelk::ext::test {
namespace {

using ios::ne::Frame;
using ios::ne::FrameReader;
using ios::ne::Json;
using ios::ne::MessageType;
using ios::ne::UniqueFd;

std::pair<UniqueFd, UniqueFd> socket_pair(int type) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool send_frame(int fd, const Frame &frame, std::span<const int> fds = {}) {
    const std::optional<std::vector<uint8_t>> bytes = ios::ne::encode_frame(frame);
    if (!bytes) {
        return false;
    }
    return ios::ne::send_with_fds(fd, *bytes, fds) == static_cast<ssize_t>(bytes->size());
}

}  // namespace

ServiceStub::ServiceStub(ios::PacketTunnelProviderFactory factory) : factory_(std::move(factory)) {
    std::tie(service_end_, provider_end_) = socket_pair(SOCK_STREAM);
    std::tie(tun_near_, tun_far_) = socket_pair(SOCK_DGRAM);
    const int channel = provider_end_.release();
    provider_thread_ =
        std::thread([this, channel] { ios::run_packet_tunnel_provider_on(channel, factory_); });
    reader_thread_ = std::thread([this] { read_loop(); });
}

ServiceStub::~ServiceStub() {
    // Ending the channel ends the provider's session: its host closes the
    // flow, drains the provider queue and destroys the provider.
    ::shutdown(service_end_.get(), SHUT_RDWR);
    provider_thread_.join();
    reader_thread_.join();
}

bool ServiceStub::start() {
    Frame frame;
    frame.type = MessageType::kProviderStart;
    const int tun = tun_near_.get();
    const bool sent = send_frame(service_end_.get(), frame, std::span<const int>(&tun, 1));
    tun_near_ = UniqueFd();
    return sent;
}

void ServiceStub::set_answer(Answer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
}

bool ServiceStub::send_packet(const ios::Data &packet) {
    return ::send(tun_far_.get(), packet.data(), packet.size(), 0) ==
           static_cast<ssize_t>(packet.size());
}

std::optional<ios::Data> ServiceStub::receive_packet() {
    pollfd p{tun_far_.get(), POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(kEventBound).count());
    if (::poll(&p, 1, ms) != 1) {
        return std::nullopt;
    }
    ios::Data packet(65536);
    const ssize_t n = ::recv(tun_far_.get(), packet.data(), packet.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    packet.resize(static_cast<size_t>(n));
    return packet;
}

void ServiceStub::read_loop() {
    FrameReader reader;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(service_end_.get(), buf.data(), buf.size(), 0);
        if (n <= 0) {
            return;
        }
        reader.append(buf.data(), static_cast<size_t>(n));
        Frame frame;
        while (reader.next(frame) == FrameReader::Status::kFrame) {
            if (frame.type == MessageType::kStartCompleted) {
                start_completions.add(ios::ne::error_from_json(frame.body));
                continue;
            }
            if (frame.type != MessageType::kSetSettings) {
                continue;
            }
            const Json applied = frame.body.contains("settings") ? frame.body["settings"] : Json();
            std::optional<ios::NEError> error;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (answer_) {
                    error = answer_(applied);
                }
            }
            settings.add(applied);
            Frame reply;
            reply.type = MessageType::kSettingsApplied;
            reply.id = frame.id;
            if (error) {
                reply.body["error"] = ios::ne::error_to_json(*error);
            }
            if (!send_frame(service_end_.get(), reply)) {
                return;
            }
        }
    }
}

}  // namespace pelk::ext::test
