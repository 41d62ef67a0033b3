#include "sdk/ipsec/fuzz/profile/ipsc_profile_entry.h"

#include <cstring>
#include <memory>
#include <string>

#include "sdk/ipsec/profile/ipsc_profile.h"

namespace {

void check_terminated(const char *field, size_t size) {
    if (std::memchr(field, '\0', size) == nullptr) {
        __builtin_trap();
    }
}

}  // namespace

int ipsc_profile_entry(const uint8_t *data, size_t size) {
    auto cfg = std::make_unique<IPSC_CONFIG_S>();
    auto login = std::make_unique<IPSC_LOGIN_S>();
    auto before = std::make_unique<IPSC_CONFIG_S>();
    std::string error;
    const char *text = reinterpret_cast<const char *>(data);
    uint32_t rc = IPSC_Profile_Parse(text, size, cfg.get(), login.get(), &error);
    if (rc != 0 && std::memcmp(cfg.get(), before.get(), sizeof(IPSC_CONFIG_S)) != 0) {
        __builtin_trap();
    }
    if (cfg->uiRouteNum > IPSC_CFG_MAX_ROUTES) {
        __builtin_trap();
    }
    check_terminated(cfg->szLnsAddr, sizeof(cfg->szLnsAddr));
    check_terminated(cfg->szLocalGatewayName, sizeof(cfg->szLocalGatewayName));
    check_terminated(login->szUserName, sizeof(login->szUserName));
    uint32_t rs = IPSC_Profile_ParseSecrets(text, size, cfg.get(), login.get(), &error);
    check_terminated(cfg->szPreSharedKey, sizeof(cfg->szPreSharedKey));
    check_terminated(login->szPassword, sizeof(login->szPassword));
    return static_cast<int>(rc | rs);
}
