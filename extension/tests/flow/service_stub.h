// The VPN service's side of one provider channel, inside the test: the
// provider runs on a thread of its own through run_packet_tunnel_provider_on,
// its tunnel device is a datagram socket pair whose far end the test holds,
// and every settings request is recorded and answered as the test says.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ios_layer/network_extension/json_body.h"
#include "ios_layer/network_extension/ne_types.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "platform/tests/support/recorder.h"

namespace pelk::ext::test {

// Long enough for a loaded sanitizer build; reached only when a test fails.
inline constexpr std::chrono::seconds kEventBound{60};

using pelk_test::Recorder;

class ServiceStub {
public:
    // How the next settings requests are answered (nullopt: applied).
    using Answer = std::function<std::optional<ios::NEError>(const ios::ne::Json &settings)>;

    explicit ServiceStub(ios::PacketTunnelProviderFactory factory);
    // Closes the channel; the provider is gone when this returns.
    ~ServiceStub();
    ServiceStub(const ServiceStub &) = delete;
    ServiceStub &operator=(const ServiceStub &) = delete;

    // Sends the start with the tunnel device; false if the channel broke.
    bool start();
    void set_answer(Answer answer);

    // The far end of the tunnel device: what the system sends into the
    // tunnel, and what it receives from it.
    int tun() const { return tun_far_.get(); }
    // Writes one packet into the tunnel as the system would.
    bool send_packet(const ios::Data &packet);
    // The next packet the provider wrote, waiting at most kEventBound.
    std::optional<ios::Data> receive_packet();

    Recorder<ios::ne::Json> settings;  // every settings request
    Recorder<std::optional<ios::NEError>> start_completions;

private:
    void read_loop();

    ios::ne::UniqueFd service_end_;
    ios::ne::UniqueFd provider_end_;
    ios::ne::UniqueFd tun_near_;
    ios::ne::UniqueFd tun_far_;
    ios::PacketTunnelProviderFactory factory_;
    std::mutex mu_;
    Answer answer_;
    std::thread provider_thread_;
    std::thread reader_thread_;
};

}  // namespace pelk::ext::test
