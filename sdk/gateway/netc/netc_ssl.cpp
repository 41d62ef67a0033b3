// TLS client sessions: reject code bookkeeping. Session creation follows.
#include "netc_ssl.h"

#include <atomic>

#include "ddm_log.h"

int32_t g_iCert_Error_RejCode = 0;

void NETC_Set_GmAlgorithmSource(netc_gmflag_fn) {}

int32_t NETC_SSL_Create(NetcSocket *sock) {
    (void)sock;
    DDM_Log_File(DDM_MOD_NETC, DDM_LOG_ERROR, "[%lu][SSL Create failed][reason:creat ctx err]",
                 DDM_LOG_TAG);
    return -1;
}

void NETC_SSL_Free(NetcTlsSession *) {}

int32_t NETC_SSL_Recv(NetcSocket *, void *, uint32_t) {
    return -1;
}

int32_t NETC_SSL_Send(NetcSocket *, const void *, uint32_t) {
    return -1;
}

void NETC_Error_Init() {
    g_iCert_Error_RejCode = 0;
}

int32_t NETC_Get_CertError() {
    return g_iCert_Error_RejCode;
}
