// What the task adapter's suites share: an in-memory gateway connection (a
// real UDP descriptor so that binding runs, connects and sends recorded),
// recorders for the channel seams, the controller's step post and the
// receive dispatch, and a fixture that checks engine memory and timers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/ipsc_base/base/testing/ipsc_log_recorder.h"
#include "sdk/ipsc_base/base/testing/ipsc_manual_clock.h"
#include "sdk/ipsc_base/mbuf/mbuf.h"
#include "sdk/ipsc/sockets/ipsc_sock.h"

namespace pelk::ipsec::task_test {

using Bytes = std::vector<uint8_t>;

struct Post {
    uint32_t step;
    uint64_t code;
    std::string text;
    bool has_text;
};

struct DataUp {
    Bytes bytes;
    uint32_t hlen;
};

struct SentDatagram {
    std::string to;  // the socket's connect text
    Bytes bytes;
};

// Everything the fakes saw.
struct World {
    std::vector<SentDatagram> sent;
    std::vector<Post> posts;
    std::vector<DataUp> data_up;  // entry 0 when the recorder is installed
    std::vector<Bytes> to_receive;
    std::vector<std::string> connects;
    int created = 0;
    int closed = 0;
    bool fail_new = false;
    bool fail_connect = false;
    bool fail_bind = false;
    int binds = 0;
    cswm_channel_cb bound_cb = nullptr;
    void *bound_user = nullptr;
};
World &W();

extern const IPSC_NETC_OPS_S kFakeOps;
// Entry 0 recorder (the data plane replaced).
uint32_t RecordDataUp(MBUF *m, uint32_t hlen);
uint32_t RecordPost(uint32_t step, uint64_t code, const char *text);

// 198.18.0.1 (peer) and 198.18.0.2 (local), network order.
uint32_t PeerAddr();
uint32_t LocalAddr();

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The tick the task start created, deleted as the controller's stop does.
    void DeleteTick();

    pelk::ipsc::ManualClock clock_;
    pelk::ipsc::ScopedClock use_{&clock_};
    pelk::ipsc::LogRecorder log_;
    uint64_t free_before_ = 0;
};

}  // namespace pelk::ipsec::task_test
