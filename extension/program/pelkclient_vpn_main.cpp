// pelkclient-vpn: the packet-tunnel extension. The VPN service starts it for
// one tunnel session with its channel on an inherited descriptor; it runs
// one PacketTunnelProvider until the service ends the session.
#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "extension/packet_tunnel_provider.h"
#include "extension/shared/documents.h"
#include "extension/shared/keychain_manager.h"
#include "extension/shared/write_log.h"
#include "ios_layer/foundation/container.h"
#include "ios_layer/foundation/dispatch.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/security/keychain.h"

int main() {
    // The engine's threads outlive main: the crypto library must not clean
    // itself up at exit under them. Only the first initialisation decides,
    // so this comes before anything touches the library.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    pelk::ios::set_deliverable_name(pelk::ios::kExtensionDeliverable);
    pelk::ext::set_application_container(pelk::ext::kExtensionContainer);
    pelk::ios::set_keychain_access_groups(pelk::ext::extension_keychain_access_groups());
    pelk::ios::set_foundation_log_hook([](pelk::ios::LogLevel level, std::string_view line) {
        const std::string text(line);
        pelk::ext::WriteLog::write(pelk::ext::kLogTag, static_cast<int>(level), "foundation", 0,
                                   "%s", text.c_str());
    });
    pelk::ios::main_run_loop().start_thread();
    return pelk::ios::run_packet_tunnel_provider(
        [] { return pelk::ext::MakePacketTunnelProvider(); });
}
