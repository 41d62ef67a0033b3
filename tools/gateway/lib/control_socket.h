// The gateway's control socket: a Unix stream socket taking one JSON command
// per line and answering each with one JSON line. Tests and the demo use it
// to inject faults into live tunnel sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/gateway/lib/tunnel_config.h"

namespace pelk::gw {

// A command line is at most this long; longer ones are refused.
inline constexpr size_t kMaxControlLine = 64 * 1024;
inline constexpr size_t kMaxControlClients = 8;

enum class ControlVerb {
    kSessions,       // list the tunnel sessions
    kKick,           // send kick out (8) and end the session
    kIpUnavailable,  // send IP unavailable (9)
    kDropLink,       // drop the TLS link without a word
    kRelease,        // drop the link and forget the tunnel, as when its client stays away
    kReaddress,      // give the session another virtual address from now on
    kFault,          // add a tunnel fault
    kClearFaults,    // remove the faults added here
    kSend,           // send frames as given, in one record or split
    kPacket,         // send an IPv4 packet to the client
};

enum class PacketPath { kAuto, kTls, kUdp };

struct ControlFrame {
    uint16_t cmd_type = 0;
    std::optional<uint32_t> session_id;  // default: the session's own
    std::vector<uint8_t> payload;
};

struct ControlCommand {
    ControlVerb verb = ControlVerb::kSessions;
    std::optional<uint32_t> session;  // absent: every session (kick, drop, ...)
    std::optional<TunnelFault> fault;
    std::vector<ControlFrame> frames;
    bool one_record = true;     // send: all frames in one record ...
    std::vector<size_t> split;  // ... or in records of these leading sizes
    std::vector<uint8_t> packet;
    PacketPath path = PacketPath::kAuto;
};

std::optional<ControlCommand> parse_control_command(std::string_view line, std::string &error);

// Serves the socket on a thread of its own; `handle` turns a line into the
// answer line (without its newline).
class ControlServer {
public:
    using Handler = std::function<std::string(const std::string &line)>;

    ControlServer() = default;
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    bool start(const std::string &path, Handler handle, std::string &error);
    // Stops serving and removes the socket file.
    void stop();

private:
    void loop();

    std::string path_;
    Handler handle_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace pelk::gw
