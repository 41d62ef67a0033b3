// The extension program of the service tests: the test provider under the
// real provider entry.
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/tests/test_provider.h"

int main() {
    return pelk::ios::run_packet_tunnel_provider(pelk::ios::test::make_test_provider);
}
