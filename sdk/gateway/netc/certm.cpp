/*
 * Stores and logs the certificate filter under a lock, answers the client certificate look-ups
 * with plain success, and walks a chain of issuer names through a store. The walk starts in
 * Cert_CheckCA or directly in Cert_CheckCA_Store and asks Cert_Traversal for one name after
 * another until it signals the end or gives none.
 */
#include "sdk/gateway/netc/certm.h"

#include <mutex>

#include "sdk/core/log/ddm_log.h"
#include "platform/safec/safec.h"
#include "platform/core/vos_compat_mem.h"

// Written under g_filter_lock, which is private to this file, so code elsewhere cannot read it in
// step with an update.
CertFilterInfo g_stCertFilterInfo = {};

namespace {

// Replacing and logging the filter as one step keeps a log line from showing
// half of two filters.
std::mutex g_filter_lock;

// The texts are fixed fields from the wire: log at most the field, even when
// it holds no terminator.
int field_len(const char *field, size_t size) {
    // Without a terminator strnlen returns the field size, so a full 32-byte time field logs 32
    // characters and stops there. The int cast suits the "%.*s" precision.
    return static_cast<int>(strnlen(field, size));
}

}  // namespace

// A null filter leaves the stored one as it was.
uint32_t CERTM_SetCertFilterInfo(const CertFilterInfo *filter) {
    if (filter == nullptr) {
        DDM_LOG(kCertm, kError, "[%lu][Store Cert Filter Info Failed][reason:Invalid Parameter]");
        return 1;
    }
    DDM_LOG(kCertm, kInfo, "[%lu][Get certificate Info][Begin]");
    std::lock_guard<std::mutex> hold(g_filter_lock);
    (void)VOS_memset_s(&g_stCertFilterInfo, sizeof(g_stCertFilterInfo), 0,
                       sizeof(g_stCertFilterInfo));
    (void)VOS_Mem_Copy_Safe(&g_stCertFilterInfo, sizeof(g_stCertFilterInfo), filter,
                            sizeof(CertFilterInfo));
    // The log lines read the stored copy while the lock is still held.
    const CertFilterInfo &f = g_stCertFilterInfo;
    DDM_LOG(kCertm, kDebug, "[%lu][Set certificate FilterInfo, StartTime:][%.*s]",
            field_len(f.szStartTime, CERTM_TIME_SIZE), f.szStartTime);
    DDM_LOG(kCertm, kDebug, "[%lu][Set certificate FilterInfo, EndtTime:][%.*s]",
            field_len(f.szEndTime, CERTM_TIME_SIZE), f.szEndTime);
    for (size_t i = 0; i < CERTM_ISSUER_COUNT; ++i) {
        DDM_LOG(kCertm, kDebug, "[%lu][Set certificate FilterInfo, Issuer[%zu]:][%.*s]", i,
                field_len(f.szIssuer[i], CERTM_ISSUER_SIZE), f.szIssuer[i]);
    }
    DDM_LOG(kCertm, kDebug, "[%lu][Set certificate FilterInfo, KeyUsage:][%d]",
            static_cast<int>(f.uiKeyUsage));
    return 0;
}

uint32_t CERTM_GetCertAndKey(const char * /*name*/, X509 ** /*cert*/, EVP_PKEY ** /*key*/) {
    return 0;
}

uint32_t CERTM_GetCertInfo(void * /*request*/) {
    return 0;
}

// Leaves done at 0 and next empty, which the walk takes as its end after one step.
void Cert_Traversal(const char * /*current*/, uint32_t * /*done*/, char * /*next*/,
                    X509_STORE * /*store*/) {}

void Cert_CheckCA_Store(X509_STORE *store, const char *issuer) {
    // The copy limit is one less than the buffer, which leaves room for the terminator.
    char current[CERTM_NAME_SIZE] = {};
    (void)VOS_strncpy_s(current, sizeof(current), issuer, sizeof(current) - 1);
    DDM_LOG(kCertm, kInfo, "[%lu][Begin Check CA][IssuerNameCommon is %s]", current);
    if (store == nullptr) {
        DDM_LOG(kCertm, kError, "[%lu][Check service cert Failed][reason:pOldCertStore is NULL]");
        return;
    }
    uint32_t done = 0;
    for (;;) {
        // Cleared on each round: a step that writes nothing then shows an empty name and ends the
        // loop, where a leftover name would keep it running.
        char next[CERTM_NAME_SIZE] = {};
        Cert_Traversal(current, &done, next, store);
        if (done != 0 || next[0] == '\0') {
            return;
        }
        (void)VOS_strncpy_s(current, sizeof(current), next, sizeof(current) - 1);
    }
}

void Cert_CheckCA(SSL_CTX *ctx, const char *issuer) {
    if (ctx == nullptr || issuer == nullptr) {
        DDM_LOG(kCertm, kError, "[%lu][Check service cert Failed][reason:Invalid parameter]");
        return;
    }
    // The store is borrowed from the context, which keeps ownership, so it is not freed after the
    // walk.
    Cert_CheckCA_Store(SSL_CTX_get_cert_store(ctx), issuer);
}
