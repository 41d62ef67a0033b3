// The UDP tunnel's state shared by its set-up and datagrams (cnem_paths.cpp)
// and the watch of a running tunnel (cnem_udp_watch.cpp). Internal to the
// module; the threads and locks are those of cnem_paths.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "sdk/core/cswm/cswm.h"
#include "sdk/gateway/netc/netc_socket.h"
#include "sdk/tunnel/cnem/cnem_ctx.h"
#include "sdk/tunnel/codec/cnem_udp.h"
#include "sdk/tunnel/codec/cnem_udp_cipher.h"

namespace cnem_udp {

// Where the detect probe stands: none sent, sent and unanswered, answered
// (UDP passes), unanswered in time (UDP does not pass).
constexpr uint32_t kDetectNone = 0;
constexpr uint32_t kDetectSent = 1;
constexpr uint32_t kDetectAvailable = 2;
constexpr uint32_t kDetectFailed = 3;

// The new key exchange after a reconnect, a word shared by the tunnel task
// (the requests) and VNET (the replies).
enum Rekey : uint32_t {
    kRekeyNone = 0,     // none asked for
    kRekeyAllowed = 1,  // a reconnect's series: asked for once its first probe goes unanswered
    kRekeySent = 2,     // the key and port requests are out
    kRekeyKeyIn = 3,    // the new key is installed, the port is awaited
    kRekeyDone = 4,     // the port came: the tunnel task probes (on a new socket for a new port)
};

// The UDP tunnel's socket, cipher, probe state and the watch's series.
struct UdpPath {
    std::shared_mutex udp_lock;
    NetcSocket *sock = nullptr;  // changed only under the exclusive lock
    cswm_chid chid = 0;
    UdpCipher cipher;
    std::mutex enc_lock;
    ChivIvSource ivs;  // under enc_lock
    std::atomic<uint16_t> port{0};
    std::atomic<uint32_t> detect{kDetectNone};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<bool> segment{false};  // segmented sends work on the socket
    std::mutex refused_log_lock;
    std::chrono::steady_clock::time_point refused_logged{};  // under refused_log_lock
    uint64_t refused_held = 0;                               // under refused_log_lock
    uint32_t detect_timer = 0;                               // tunnel task only
    uint32_t detect_retry_timer = 0;                         // tunnel task only
    uint32_t watch_timer = 0;                                // tunnel task only
    uint32_t watch_sent = 0;                                 // probes of the series; tunnel task
    int64_t watch_since_ms = 0;                              // the series' start; tunnel task
    uint64_t watch_tls_frames = 0;                           // TLS frames then; tunnel task
    uint32_t watch_tls_check = 0;                            // spacings since the TLS check
    uint16_t rekey_old_port = 0;                             // tunnel task only
    std::atomic<uint32_t> rekey{kRekeyNone};
    // When the last datagram came from the gateway (steady clock, ms).
    std::atomic<int64_t> heard_ms{0};
    std::vector<uint8_t> rx;              // VNET only
    std::unique_ptr<uint8_t[]> rx_slots;  // VNET only
    std::vector<uint8_t> rx_frame;        // VNET only
};

// The process's one UdpPath.
UdpPath &udp();
// The steady clock in milliseconds.
int64_t now_ms();

// Closes the UDP socket: unbinding waits until VNET has left the read
// callback, the exclusive lock until no sender uses the socket.
void udp_close();
// Opens the UDP socket toward the gateway's port and binds its read callback.
uint32_t CNEM_UDPS_Create(CnemCtx *ctx);
// A probe went unanswered: UDP does not pass. The adaptive mode falls back
// to TLS (the switch-to-TLS notice; the UDP socket is closed), every other
// mode ends the tunnel with the UDP tunnel's failure. True when the tunnel
// goes on over TLS.
bool udp_not_passing(CnemCtx *ctx);
// What became of a detect probe: sent; not built; or refused on its way
// out by the host's own network (a firewall's rule, no route), which says
// as much about UDP as a probe that goes unanswered.
enum class ProbeSent { kSent, kNotBuilt, kRefused };
// Sends a detect probe under the current key.
ProbeSent send_probe(CnemCtx *ctx);

// Ends the watch's series (cnem_udp_watch.cpp).
void stop_watch(UdpPath &u);
// A key or port reply to the key exchange of a running tunnel, on VNET;
// false when none is awaited.
bool rekey_reply(CnemCtx *ctx, UdpPath &u, uint16_t cmd_type, std::span<const uint8_t> payload);

}  // namespace cnem_udp
