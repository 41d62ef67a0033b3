// Reads a UDP socket's datagrams in batches: recvmmsg takes many in one
// call, and with the kernel's receive offload (UDP_GRO) a run of datagrams
// of one size from one sender arrives as one buffer with its segment size,
// which is cut back into those datagrams here. Every datagram is handed on
// alone, as it was sent.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace pelk::gw {

class UdpReader {
public:
    using Handler = std::function<void(const sockaddr_in &from, std::span<const uint8_t>)>;

    // Asks the kernel to hand runs of datagrams over joined (UDP_GRO); a
    // kernel without it hands them one by one, which reads the same.
    static void prepare(int fd);

    UdpReader();
    // Reads what waits on the non-blocking socket `fd` without waiting and
    // hands each datagram to `handler`, until none is left or at least
    // `budget` were handed on. Returns how many were.
    size_t drain(int fd, size_t budget, const Handler &handler);

    // Buffers of one read: a joined run is at most one IPv4 datagram's worth.
    static constexpr size_t kMessages = 16;
    static constexpr size_t kBufferBytes = 65536;

private:
    std::unique_ptr<uint8_t[]> buffers_;
};

}  // namespace pelk::gw
