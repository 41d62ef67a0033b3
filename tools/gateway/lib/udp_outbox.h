// Datagrams for the clients gathered while one thread reads the TUN device,
// handed to the kernel together (sendmmsg) when that read ends: a burst of a
// stream's acknowledgements costs one system call, not one each, and reaches
// the client's socket together. The outbox keeps its buffers from burst to
// burst, so a datagram costs no allocation.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelk::gw {

class UdpOutbox {
public:
    // Datagrams held at most; add() sends what it holds first when full.
    static constexpr size_t kCapacity = 64;

    // The buffer of the next datagram, to be filled before commit().
    std::vector<uint8_t> &next();
    // Takes the buffer next() gave as a datagram to `to` on socket `fd`.
    void commit(int fd, const sockaddr_in &to);
    // Sends every datagram held, in order, without waiting; a datagram the
    // kernel refuses is dropped, as a single send would drop it. Returns how
    // many the kernel took.
    size_t flush();
    size_t size() const { return used_; }

private:
    struct Slot {
        std::vector<uint8_t> bytes;
        int fd = -1;
        sockaddr_in to{};
    };
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

}  // namespace pelk::gw
