// NEPacketTunnelFlow: the extension's packets on the tunnel device the
// service handed over. Each packet is one IP datagram without packet
// information in front; its protocol number is the address family of its IP
// version (AF_INET, AF_INET6). The service opens the device with a
// virtio-net header in front of every packet (IFF_VNET_HDR), so that a run
// of TCP segments may go into the kernel as one write; the flow adds and
// takes off that header, and hands out and takes plain IP datagrams.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "ios_layer/foundation/value.h"
#include "ios_layer/network_extension/unix_socket.h"
#include "platform/net/tcp_coalesce.h"

namespace pelk::ios {

class NEPacketTunnelFlow {
public:
    using ReadHandler = std::function<void(std::vector<Data> packets, std::vector<int> protocols)>;
    // The same batch without a copy: each packet lies in the flow's own read
    // buffer and is valid only while the handler runs.
    using ViewHandler = std::function<void(std::span<const std::span<const uint8_t>> packets,
                                           std::span<const int> protocols)>;

    // Most packets handed to one read handler.
    static constexpr size_t kMaxBatch = 64;
    // The largest IP datagram.
    static constexpr size_t kMaxPacket = 65535;

    // What stands in front of each packet on the descriptor.
    enum class Framing {
        kDetect,      // asks the device (a descriptor that is none: kPlain)
        kPlain,       // nothing
        kVnetHeader,  // the kernel's virtio-net header
    };

    // Takes the device's descriptor (any descriptor that keeps datagram
    // boundaries will do, which tests use).
    explicit NEPacketTunnelFlow(ne::UniqueFd tun, Framing framing = Framing::kDetect);
    // Stops reading; handlers still waiting are dropped uncalled.
    ~NEPacketTunnelFlow();
    NEPacketTunnelFlow(const NEPacketTunnelFlow &) = delete;
    NEPacketTunnelFlow &operator=(const NEPacketTunnelFlow &) = delete;

    // handler runs once, on the flow's reader thread, with the next packets
    // (one to kMaxBatch) the system sends into the tunnel. Handlers given
    // before earlier ones ran wait their turn: each batch goes to one
    // handler, one handler at a time, so packets are never handed out twice
    // or concurrently. A handler calls read_packets again for more.
    void read_packets(ReadHandler handler);
    // As read_packets, handing the packets where the device's read put
    // them: nothing is copied or allocated per packet.
    void read_packet_views(ViewHandler handler);

    // Writes each packet to the system. protocols holds one number per
    // packet. False when the counts differ, a packet is empty or too long,
    // or the system refused one (the others are written all the same).
    // Consecutive TCP segments of one stream in the batch go as one joined
    // write where the device takes those (joins_runs()).
    bool write_packets(const std::vector<Data> &packets, const std::vector<int> &protocols);
    // One packet written where it lies, without a copy; false as above.
    bool write_packet(std::span<const uint8_t> packet, int protocol);
    // What a TcpCoalescer hands out: a joined run goes as one write behind
    // a header that has the kernel cut it into its segments again (on a
    // device without that header, each segment is written on its own); any
    // other packet as write_packet. The number of packets the system took,
    // counting each segment of a run.
    size_t write_joined(const net::TcpCoalescer::Out &out);
    // True when the device takes joined runs as one write.
    bool joins_runs() const { return vnet_header_; }

    // Stops reading for good; safe to call from a read handler.
    void close();

private:
    void read_loop();
    // Reads what is waiting (at most kMaxBatch) into the read buffer;
    // false when the device is gone.
    bool read_batch();

    // One write of `packet` behind the header `out` asks for, if any.
    bool write_one(const net::TcpCoalescer::Out &out);

    ne::UniqueFd tun_;
    bool vnet_header_ = false;
    ne::UniqueFd wake_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ViewHandler> handlers_;
    bool closing_ = false;
    // The reader thread's buffer: one slot of kMaxPacket per packet of a
    // batch, allocated once. Only the pages a read touches become resident.
    std::unique_ptr<uint8_t[]> slots_;
    std::vector<std::span<const uint8_t>> views_;
    std::vector<int> protocols_;
    std::thread reader_;
};

}  // namespace pelk::ios
