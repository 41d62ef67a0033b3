#include "sdk/l2tp_ppp/ppp/ppp_module.h"

#include <openssl/crypto.h>

#include <cstring>

#include "sdk/l2tp_ppp/ppp/ppp_core.h"
#include "sdk/l2tp_ppp/ppp/ppp_log.h"
#include "sdk/l2tp_ppp/ppp/ppp_shell.h"

PPP_ModuleCfg g_stPPPCfg{};

void PPP_ReadConfigure(const IPSC_CONFIG_S *configuration) {
    if (configuration == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PPP Read configure failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return;
    }
    const PPP_EntryGuard guard;
    OPENSSL_cleanse(&g_stPPPCfg, sizeof g_stPPPCfg);
    const size_t name = strnlen(stLogIn.szUserName, sizeof stLogIn.szUserName);
    const size_t password = strnlen(stLogIn.szPassword, sizeof stLogIn.szPassword);
    std::memcpy(g_stPPPCfg.szUserName, stLogIn.szUserName, std::min(name, PPP_NAME_LEN - 1));
    std::memcpy(g_stPPPCfg.szPassword, stLogIn.szPassword, std::min(password, PPP_SECRET_LEN - 1));
    g_stPPPCfg.ulAuthMode = configuration->uiPppAuthChoice != 0 ? PPP_AUTH_CHAP : PPP_AUTH_PAP;
    if (g_stPPPCfg.ulAuthMode == PPP_AUTH_PAP && configuration->uiIPsecSwitch != 1) {
        // PAP sends the password as it is; without IPsec nothing protects it.
        DDM_LOG(kPpp, kWarn,
                "[%lu][PPP Read configure][PAP without IPsec sends the password unprotected]");
    }
    OPENSSL_cleanse(&stLogIn, sizeof stLogIn);
}

uint32_t PPP_Init(PPP_ModuleCfg *configuration) {
    if (configuration == nullptr) {
        DDM_LOG(kPpp, kError, "[%lu][PPP Init failed][reason:invalid parameter][line:%d]",
                __LINE__);
        return 1;
    }
    const PPP_EntryGuard guard;
    if (PPP_Open(configuration) != 0) {
        return 1;
    }
    (void)PPP_Start();
    return 0;
}

uint32_t PPP_Release() {
    const PPP_EntryGuard guard;
    PPP_Core_ReceiveEventFromShell(&g_stPppInfo, 1);
    (void)PPP_Close();
    return 0;
}
