// The manager's test configuration: the system configuration described
// "vpnTest", to which sendMessageToVpn() hands raw provider messages.
// Nothing in the app sends them; the configuration is looked up by the first
// send rather than when the manager is made, so that making the manager
// never loads the system's configurations by itself.
#include <utility>

#include "app/services/vpn_manager.h"
#include "extension/shared/console.h"
#include "extension/shared/write_log.h"

namespace pelk::app {

void VPNManager::getCurrentVPNManager() {
    ext::console("getCurrentVPNManager begin");
    std::string error;
    const std::optional<std::vector<TunnelManagerPtr>> all = loadAll(&error);
    TunnelManagerPtr found;
    if (!all) {
        ext::console("getCurrentVPNManager error : %s", error.c_str());
    } else {
        for (const TunnelManagerPtr &m : *all) {
            if (m->localizedDescription() == kTestConfigurationName) {
                found = m;  // the last one wins
                ext::console("getCurrentVPNManager success");
            }
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    test_looked_up_ = true;
    test_manager_ = std::move(found);
}

void VPNManager::sendMessageToVpn(std::string text, std::function<void(bool)> done) {
    std::shared_ptr<VPNManager> self = shared_from_this();
    ios::dispatch_async(
        ios::global_queue(), [self, text = std::move(text), done = std::move(done)] {
            bool looked_up = false;
            {
                std::lock_guard<std::mutex> lock(self->mu_);
                looked_up = self->test_looked_up_;
            }
            if (!looked_up) {
                self->getCurrentVPNManager();
            }
            TunnelManagerPtr test;
            {
                std::lock_guard<std::mutex> lock(self->mu_);
                test = self->test_manager_;
            }
            ios::NEError error;
            const bool sent = test && test->sendProviderMessage(ios::Data(text.begin(), text.end()),
                                                                &error, nullptr);
            if (!sent) {
                PELK_WRITE_LOG(ext::kLogLevelNotice, "l3vpn sendMessageToVpn failed");
            }
            if (done) {
                done(sent);
            }
        });
}

}  // namespace pelk::app
