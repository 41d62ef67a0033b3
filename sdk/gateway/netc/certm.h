// Certificate helpers: the certificate filter that the gateway announces in
// its first-connect reply, the client certificate look-up and the walk along
// the gateway certificate's issuers. This platform has no client certificate
// store: the look-ups give nothing, the filter is stored and logged only.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

inline constexpr size_t CERTM_TIME_SIZE = 32;
inline constexpr size_t CERTM_ISSUER_SIZE = 132;
inline constexpr size_t CERTM_ISSUER_COUNT = 3;
inline constexpr size_t CERTM_NAME_SIZE = 256;

// The certificate filter block of a first-connect reply (468 bytes).
struct CertFilterInfo {
    char szStartTime[CERTM_TIME_SIZE];
    char szEndTime[CERTM_TIME_SIZE];
    char szIssuer[CERTM_ISSUER_COUNT][CERTM_ISSUER_SIZE];
    uint32_t uiReserved;  // host order after the first connect; not read
    uint32_t uiKeyUsage;  // host order after the first connect
};
static_assert(sizeof(CertFilterInfo) == 468);

// The last filter stored; nothing reads it but the log.
extern CertFilterInfo g_stCertFilterInfo;

// Replaces the stored filter with `filter` and logs its fields: 0, or 1 for
// a missing block.
uint32_t CERTM_SetCertFilterInfo(const CertFilterInfo *filter);
// 0; gives neither certificate nor key (the outputs keep what the caller put
// there, which must be none).
uint32_t CERTM_GetCertAndKey(const char *name, X509 **cert, EVP_PKEY **key);
// 0; writes nothing.
uint32_t CERTM_GetCertInfo(void *request);
// One step of the issuer walk: either sets *done or writes the next issuer
// name (CERTM_NAME_SIZE). Writes nothing on this platform.
void Cert_Traversal(const char *current, uint32_t *done, char *next, X509_STORE *store);
// Walks the issuer chain of `issuer` in the context's certificate store.
void Cert_CheckCA(SSL_CTX *ctx, const char *issuer);
// The same walk over a store (the GM-TLS context keeps its own store).
void Cert_CheckCA_Store(X509_STORE *store, const char *issuer);
