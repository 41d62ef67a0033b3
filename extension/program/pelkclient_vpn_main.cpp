// pelkclient-vpn: the packet-tunnel extension. The VPN service starts it for
// one tunnel session with its channel on an inherited descriptor; it runs
// one PacketTunnelProvider until the service ends the session.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "extension/packet_tunnel_provider.h"
#include "extension/shared/documents.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "extension/shared/ios_layer_logs.h"
#include "ios_layer/foundation/container.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/security/keychain.h"

int main() {
    // The engine's threads outlive main: the crypto library must not clean
    // itself up at exit under them. Only the first initialisation decides,
    // so this comes before anything touches the library.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    pelk::ios::set_deliverable_name(pelk::ios::kExtensionDeliverable);
    pelk::ext::set_application_container(pelk::ext::kExtensionContainer);
    pelk::ios::set_keychain_access_groups(pelk::ext::extension_keychain_access_groups());
    // Standard error is the VPN service's to keep: the extension's lines go
    // to its own rotated log file, and only what escapes that file (a line
    // before the file is open, a crash report, a sanitizer's report) goes
    // there.
    pelk::ext::WriteLog::keepLinesInFile();
    // The engine marks each of its log calls on standard output, which no
    // one reads: the marks would flood the service's output, so they go
    // nowhere.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        (void)::dup2(null, STDOUT_FILENO);
        (void)::close(null);
    }
    pelk::ext::route_ios_layer_logs();
    pelk::ios::main_run_loop().start_thread();
    return pelk::ios::run_packet_tunnel_provider(
        [] { return pelk::ext::MakePacketTunnelProvider(); });
}
