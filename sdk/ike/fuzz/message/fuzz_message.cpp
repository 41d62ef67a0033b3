// libFuzzer target: received ISAKMP datagrams through the message parser.
#include <cstddef>
#include <cstdint>

#include "sdk/ike/fuzz/message/ike_message_entry.h"
#include "sdk/ipsc_base/base/testing/ipsc_test_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = [] {
        pelk::ipsc::StartMemoryForTest();
        return true;
    }();
    (void)started;
    (void)ike::message_parse_entry(data, size);
    return 0;
}
