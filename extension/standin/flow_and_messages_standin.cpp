// Stand-ins for the provider messages, linked behind the extension library
// so that the program and the provider's tests link while the library lacks
// them. The linker takes this object only when the library has no definition;
// once provider_messages.cpp defines them, nothing of this file is used. (The
// tunnel flow is defined by the library: a stand-in for it here would be
// pulled in with the messages and clash with it.)
#include "extension/provider_messages.h"
#include "extension/shared/write_log.h"

namespace pelk::ext {

struct ProviderMessages::State {};

ProviderMessages::ProviderMessages(ProviderMessageHost &host, std::string log_folder)
    : host_(host), log_folder_(std::move(log_folder)) {}

ProviderMessages::~ProviderMessages() = default;

void ProviderMessages::handleAppMessage(
    const ios::Data & /*message*/, ios::NEPacketTunnelProvider::AppMessageCompletion completion) {
    if (completion) {
        completion(std::nullopt);
    }
}

}  // namespace pelk::ext
