// The extension program of the service tests: the test provider under the
// real provider entry. A test that wants an extension that ends at once
// leaves the file "fake-provider-exit" in the state folder: its first line
// "<exit status> <copies> [<descriptor>]", the rest written that many times
// to the descriptor (standard output or, by default, standard error) before
// the program ends with that status. With the file "fake-provider-hold"
// beside it, the program stays after writing, silent, until it is killed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/network_extension/packet_tunnel_provider.h"
#include "ios_layer/network_extension/tests/test_provider.h"
#include "platform/base/write_all.h"

namespace {

void end_early_if_asked() {
    const char *home = std::getenv("PELK_HOME");
    if (home == nullptr) {
        return;
    }
    std::ifstream in(std::string(home) + "/fake-provider-exit");
    std::string first;
    std::getline(in, first);
    std::istringstream head(first);
    int status = 0;
    size_t copies = 0;
    int to = STDERR_FILENO;
    if (!(head >> status >> copies)) {
        return;
    }
    if (!(head >> to) || to != STDOUT_FILENO) {
        to = STDERR_FILENO;
    }
    std::stringstream rest;
    rest << in.rdbuf();
    const std::string text = rest.str();
    for (size_t i = 0; i < copies; ++i) {
        if (!pelk::write_all(to, text)) {
            std::_Exit(status);
        }
    }
    if (std::ifstream(std::string(home) + "/fake-provider-hold")) {
        for (;;) {
            ::pause();
        }
    }
    std::_Exit(status);
}

}  // namespace

int main() {
    end_early_if_asked();
    return pelk::ios::run_packet_tunnel_provider(pelk::ios::test::make_test_provider);
}
