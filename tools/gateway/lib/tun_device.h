// The gateway's TUN device: packets from tunnel clients enter the kernel of
// the network namespace the gateway runs in, whose answers come back out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pelk::gw {

struct TunSettings {
    std::string name;
    uint32_t address = 0;  // host order; the connected subnet reaches every client
    uint32_t mask = 0;
    uint32_t mtu = 1400;
};

class TunDevice {
public:
    // Opens and configures the device and turns IPv4 forwarding on. Refused
    // in a namespace that looks like the host's (see below): the gateway
    // must not turn a real network's host into a router.
    static std::unique_ptr<TunDevice> open(const TunSettings &settings, std::string &error);
    ~TunDevice();
    TunDevice(const TunDevice &) = delete;
    TunDevice &operator=(const TunDevice &) = delete;

    int fd() const { return fd_; }
    const std::string &name() const { return name_; }
    // One packet into the kernel. With segment_size > 0 the packet is a run
    // of TCP segments joined behind one header of header_size bytes, whose
    // TCP checksum field holds the pseudo-header sum: the kernel completes
    // the checksums and cuts the segments out again where a link needs it.
    bool write_packet(std::span<const uint8_t> packet, uint16_t segment_size = 0,
                      uint16_t header_size = 0);
    // The next packet the kernel sends toward the clients, into buffer: its
    // length; 0 for a packet that was dropped (read on); -1 when none waits
    // or the read failed.
    ssize_t read_packet(std::span<uint8_t> buffer);

private:
    TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;
};

// True when the calling thread runs in the host's initial network
// namespace (or it cannot be told, false).
bool in_initial_network_namespace();
// True when the calling thread's network namespace has a default IPv4
// route: a real network, not one made for a test.
bool has_default_route();

}  // namespace pelk::gw
