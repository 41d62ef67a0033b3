// X.509 certificates for phase-1 RSA signatures (RFC 2409 5.1): one
// certificate handler (encoding 4, X.509 signature), the store of trusted
// CA certificates, the identities a certificate carries as ISAKMP ID bodies
// (RFC 2407 4.6.2), the local certificate and the signing key of the
// certificate folder, and certificate requests (RFC 2408 3.10).
//
// The certificate folder holds the CA certificates (PEM or DER, one or more
// per file), the local certificate "cert.cer" (DER) and its private key
// "cert.key" (PEM or DER, readable by its owner only).
#pragma once

#include <cstddef>
#include <cstdint>

struct x509_st;
struct evp_pkey_st;
struct x509_store_st;

namespace ike {

struct message;

inline constexpr uint16_t ISAKMP_CERTENC_X509_SIG = 4;
inline constexpr uint8_t IKE_ID_IPV4_ADDR = 1;
inline constexpr uint8_t IKE_ID_FQDN = 2;
inline constexpr uint8_t IKE_ID_USER_FQDN = 3;
inline constexpr uint8_t IKE_ID_DER_ASN1_DN = 9;
inline constexpr uint8_t IKE_ID_KEY_ID = 11;
// An ISAKMP ID body: type, protocol, port, then the identity data.
inline constexpr size_t IKE_ID_BODY_HDR = 4;
// The local certificate read from the folder is at most this long.
inline constexpr size_t IKE_CERT_MAX = 4096;
inline constexpr const char *IKE_LOCAL_CERT_FILE = "cert.cer";
inline constexpr const char *IKE_LOCAL_KEY_FILE = "cert.key";

// The certificate handler of one encoding.
struct cert_handler {
    uint16_t id;
    int (*cert_init)(const char *name);
    int (*crl_init)();
    void *(*cert_get)(const uint8_t *der, uint32_t len);
    int (*cert_validate)(void *cert);
    int (*cert_insert)(int id, void *cert);
    void (*cert_free)(void *cert);
    int (*certreq_validate)(const uint8_t *der, uint32_t len);
    int (*certreq_decode)(void **out, const uint8_t *der, uint32_t len);
    void (*free_aca)(void *aca);
    int (*cert_obtain)(const uint8_t *id, uint32_t id_len, void *aca, uint8_t **out,
                       uint32_t *out_len);
    int (*cert_get_key)(void *cert, evp_pkey_st **key);
    int (*cert_get_subjects)(void *cert, int *count, uint8_t ***ids, uint32_t **lens);
    void *(*cert_dup)(void *cert);
    void (*cert_serialize)(void *cert, uint8_t **out, uint32_t *out_len);
    char *(*cert_printable)(void *cert);
    void *(*cert_from_printable)(const char *text);
};

// An acceptable-CA record of a received certificate request.
struct cert_aca {
    cert_aca *link_prev;
    cert_aca *link_next;
    uint16_t id;
    const cert_handler *handler;
    intptr_t data;  // 1: the request named a CA, 0: it named none
    void *reserved;
};

// The trusted CA certificates, and the local certificate (or null).
extern x509_store_st *x509_cas;
extern x509_st *g_pLocalCert;
extern uint32_t g_ulCertIndex;

// Where the certificate files are; empty: none.
void ike_cert_set_dir(const char *dir);
const char *ike_cert_dir();

const cert_handler *cert_get(uint16_t id);
cert_aca *certreq_decode(uint16_t id, const uint8_t *data, uint32_t len);
void cert_free_subjects(int count, uint8_t **ids, uint32_t *lens);

// A fresh CA store filled from the certificate folder: the number of CA
// certificates loaded, 0 when the folder holds none, -2 when two share a
// subject, -1 when a file cannot be read or a store made.
int x509_cert_init(const char *name);
void x509_cert_destroy();
int x509_crl_init();
int x509_cert_insert(int id, void *cert);
int x509_certreq_decode(void **out, const uint8_t *der, uint32_t len);
void x509_free_aca(void *aca);
void *x509_cert_get(const uint8_t *der, uint32_t len);
void *x509_from_asn(const uint8_t *der, uint32_t len);
// 1 when the certificate chains to a stored CA, else 0. An empty or
// missing store accepts nothing.
int x509_cert_validate(void *cert);
void x509_cert_free(void *cert);
int x509_certreq_validate(const uint8_t *der, uint32_t len);
char *x509_DN_string(const uint8_t *der, uint32_t len);
int x509_cert_obtain(const uint8_t *id, uint32_t id_len, void *aca, uint8_t **out,
                     uint32_t *out_len);
// 1 with the certificate's RSA public key (the caller frees it), else 0.
int x509_cert_get_key(void *cert, evp_pkey_st **key);
void *x509_cert_dup(void *cert);
void x509_serialize(void *cert, uint8_t **out, uint32_t *out_len);
char *x509_printable(void *cert);
void *x509_from_printable(const char *text);
char *raw2hex(const uint8_t *raw, size_t len);
// 1 with the identity bodies (DN, FQDN, USER_FQDN, IPV4_ADDR, then the
// subject's unstructuredName and unstructuredAddress), else 0. The bodies
// and both arrays are malloc'd; cert_free_subjects frees them.
int x509_cert_get_subjects(void *cert, int *count, uint8_t ***ids, uint32_t **lens);
// The data of the local certificate's first identity of the type (a new
// NUL-terminated buffer) and its length, or -1.
int x509_cert_file_get_id(const char *name, int id_type, uint8_t **data);
// The DER of the local certificate's issuer name (new buffer), or -1.
int x509_cert_issuer_encode(const char *name, uint8_t **der);

// The certificate folder standing in for a hardware key: the local
// certificate as DER (0, buffer and length set) and a signature with the
// local private key.
int GetCertFromUsbkey(const char *key_name, uint32_t index, uint8_t *buf, uint32_t *len);
// RSA PKCS #1 v1.5 (block type 1) over the raw hash, as IKE signatures are
// made (RFC 2409 5.1): 0 with the signature, -1 otherwise.
int SignHashByUsbkey(const uint8_t *hash, uint32_t hash_len, uint8_t *sig, uint32_t *sig_len);
void IKE_SetChoiceCertName(const char *name);
void CertUk_DisplayUserCertNameToLog(const char *name);
int cert_usbkey_load();
void cert_usbkey_unload();

// Certificate requests: one CERT_REQ (encoding 4, the local certificate's
// issuer) on an outgoing message, and the received ones taken in.
int exchange_add_certreq(message *msg);
int exchange_save_certreq(message *msg);
// The transport's CERT_REQ check: a known encoding whose authority is empty
// or decodes as a name.
int ike_certreq_check(uint8_t type, const uint8_t *authority, size_t len);

}  // namespace ike
