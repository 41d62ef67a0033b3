#include "sdk/tunnel/fuzz/cnem/cnem_fuzz_entry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sdk/tunnel/cnem/cnem_frame_reader.h"
#include "sdk/tunnel/codec/cnem_frame.h"
#include "sdk/tunnel/fuzz/codec/codec_peer.h"

namespace pelk::tunnel::cnem_fuzz {

namespace {

void require(bool promise) {
    if (!promise) {
        std::abort();
    }
}

// Checks one frame the reader handed out.
void check_frame(std::span<const uint8_t> frame) {
    require(frame.size() >= CNEM_MSG_HEAD_SIZE && frame.size() <= CNEM_FRAME_MAX);
    require(std::memcmp(frame.data(), CNEM_CMD_MARK1, CNEM_MARK_SIZE) == 0);
    require(std::memcmp(frame.data() + CNEM_MARK_SIZE, CNEM_CMD_MARK2, CNEM_MARK_SIZE) == 0);
    const size_t length = (size_t{frame[14]} << 8) | frame[15];
    require(frame.size() == CNEM_MSG_HEAD_SIZE + length);
}

}  // namespace

size_t frame_stream_input(std::span<const uint8_t> data) {
    if (data.empty()) {
        return 0;
    }
    const size_t chunk = size_t{data[0]} + 1;
    std::span<const uint8_t> stream = data.subspan(1);
    auto reader = std::make_unique<CnemFrameReader>();
    size_t frames = 0;
    bool broken = false;
    while (!stream.empty()) {
        std::span<uint8_t> space = reader->space();
        require(!space.empty());
        const size_t n = std::min({chunk, space.size(), stream.size()});
        std::memcpy(space.data(), stream.data(), n);
        reader->commit(n);
        stream = stream.subspan(n);
        std::span<const uint8_t> frame;
        CnemFrameReader::Result result;
        while ((result = reader->next(frame)) == CnemFrameReader::Result::kFrame) {
            require(!broken);
            check_frame(frame);
            ++frames;
        }
        reader->compact();
        if (result != CnemFrameReader::Result::kNeedMore) {
            broken = true;
            // Refused for good: the same answer again, never a frame.
            require(reader->next(frame) == result);
            break;
        }
        require(reader->buffered() < CNEM_FRAME_MAX);
    }
    return frames;
}

std::vector<Seed> good_streams() {
    namespace peer = pelk::tunnel::peer;
    const std::vector<uint8_t> empty;
    const std::vector<uint8_t> acl = peer::frame(kSession, CNEM_CMD_ACL, std::vector<uint8_t>(4));
    peer::NetCfgReply cfg;
    cfg.word0 = 0xC6120A05;
    cfg.mask = 0xFFFFFF00;
    cfg.dhcp_flag = CNEM_DHCP_FLAG_STATIC;
    cfg.route_type = CNEM_ROUTE_TYPE_LIST;
    cfg.dns[0] = 0xC6120001;
    cfg.route_num = 1;
    cfg.rows = {{0xC6130000, 0xFFFF0000, 0}};
    const std::vector<uint8_t> vip = peer::frame(kSession, CNEM_CMD_VIP, peer::netcfg_reply(cfg));
    const std::vector<uint8_t> data =
        peer::frame(kSession, CNEM_CMD_DATA, peer::ipv4_packet(84, 0xC6120001, 0xC6120A05));
    const std::vector<uint8_t> big =
        peer::frame(kSession, CNEM_CMD_DATA, peer::ipv4_packet(1400, 0xC6120001, 0xC6120A05));
    const std::vector<uint8_t> kick = peer::frame(kSession, CNEM_CMD_KICKOUT, empty);
    const std::vector<uint8_t> keep = peer::frame(kSession, CNEM_CMD_KEEPALIVE, empty);
    auto join = [](std::initializer_list<const std::vector<uint8_t> *> parts, uint8_t chunk) {
        std::vector<uint8_t> out{chunk};
        for (const auto *p : parts) {
            out.insert(out.end(), p->begin(), p->end());
        }
        return out;
    };
    return {
        {"acl_then_vip_whole", join({&acl, &vip}, 255)},
        {"acl_then_vip_in_7s", join({&acl, &vip}, 6)},
        {"two_data_frames_one_read", join({&data, &data}, 255)},
        {"large_data_split", join({&big, &keep}, 99)},
        {"keepalive_then_kickout", join({&keep, &kick}, 0)},
    };
}

}  // namespace pelk::tunnel::cnem_fuzz
