#include "sdk/ike/cert/ike_cert.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/bytes/byte_io.h"
#include "platform/bytes/secret_wipe.h"
#include "sdk/ike/base/ike_log.h"
#include "sdk/ipsc_base/base/ipsc_log.h"
#include "sdk/ipsc_base/base/ipsc_owner.h"

namespace ike {

X509_STORE *x509_cas = nullptr;
X509 *g_pLocalCert = nullptr;
uint32_t g_ulCertIndex = 0;

namespace {

std::string g_cert_dir;

// A certificate file beyond this is no certificate we load.
constexpr size_t kMaxFileBytes = 256 * 1024;

const cert_handler kHandlers[] = {
    {ISAKMP_CERTENC_X509_SIG, x509_cert_init, x509_crl_init, x509_cert_get, x509_cert_validate,
     x509_cert_insert, x509_cert_free, x509_certreq_validate, x509_certreq_decode, x509_free_aca,
     x509_cert_obtain, x509_cert_get_key, x509_cert_get_subjects, x509_cert_dup, x509_serialize,
     x509_printable, x509_from_printable},
};

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct NameFree {
    void operator()(X509_NAME *n) const { X509_NAME_free(n); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

bool read_file(const std::string &path, std::vector<uint8_t> &out, bool owner_only) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<size_t>(st.st_size) <= kMaxFileBytes;
    if (ok && owner_only && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        DDM_LOG(kIke, kError, "[%lu][Load key failed][reason:%s is readable by others]",
                path.c_str());
        ok = false;
    }
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n <= 0) {
                ok = false;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

// Every certificate of a PEM file, or the one of a DER file.
bool parse_certs(const std::vector<uint8_t> &bytes, std::vector<X509 *> &out) {
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (bio == nullptr) {
        return false;
    }
    while (X509 *c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.push_back(c);
    }
    ERR_clear_error();
    if (!out.empty()) {
        return true;
    }
    const unsigned char *p = bytes.data();
    std::unique_ptr<X509, decltype(&X509_free)> c(
        d2i_X509(nullptr, &p, static_cast<long>(bytes.size())), &X509_free);
    if (c == nullptr || p != bytes.data() + bytes.size()) {
        ERR_clear_error();
        return false;
    }
    out.push_back(c.release());
    return true;
}

std::string name_line(const X509_NAME *name) {
    char buf[256] = {};
    if (name == nullptr || X509_NAME_oneline(name, buf, sizeof(buf)) == nullptr) {
        return {};
    }
    return buf;
}

uint8_t *id_body(uint8_t type, const uint8_t *data, size_t len) {
    auto *b = static_cast<uint8_t *>(calloc(1, len + IKE_ID_BODY_HDR));
    if (b != nullptr) {
        b[0] = type;
        if (len != 0) {
            std::memcpy(b + IKE_ID_BODY_HDR, data, len);
        }
    }
    return b;
}

}  // namespace

void ike_cert_set_dir(const char *dir) {
    g_cert_dir = dir != nullptr ? dir : "";
}

const char *ike_cert_dir() {
    return g_cert_dir.c_str();
}

const cert_handler *cert_get(uint16_t id) {
    for (const cert_handler &h : kHandlers) {
        if (h.id == id) {
            return &h;
        }
    }
    return nullptr;
}

cert_aca *certreq_decode(uint16_t id, const uint8_t *data, uint32_t len) {
    const cert_handler *h = cert_get(id);
    if (h == nullptr) {
        return nullptr;
    }
    int named = 0;
    if (len != 0) {
        named = h->certreq_validate(data, len);
        if (named == 0) {
            return nullptr;
        }
    }
    auto *aca = static_cast<cert_aca *>(calloc(1, sizeof(cert_aca)));
    if (aca == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Load cert failed][reason:malloc failed][line:%d]", __LINE__);
        return nullptr;
    }
    aca->id = id;
    aca->handler = h;
    aca->data = named;
    return aca;
}

void cert_free_subjects(int count, uint8_t **ids, uint32_t *lens) {
    if (ids != nullptr) {
        for (int i = 0; i < count; i++) {
            free(ids[i]);
        }
    }
    free(ids);
    free(lens);
}

int x509_cert_init(const char *) {
    x509_cert_destroy();
    x509_cas = X509_STORE_new();
    if (x509_cas == nullptr) {
        log_warning("failed to create cert store");
        return -1;
    }
    if (g_cert_dir.empty()) {
        return 0;
    }
    DIR *d = opendir(g_cert_dir.c_str());
    if (d == nullptr) {
        DDM_LOG(kIke, kError, "[%lu][Load CA failed][reason:no folder %s]", g_cert_dir.c_str());
        return -1;
    }
    std::vector<std::string> files;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n[0] != '.' && n != IKE_LOCAL_CERT_FILE && n != IKE_LOCAL_KEY_FILE) {
            files.push_back(n);
        }
    }
    closedir(d);
    std::set<std::string> subjects;
    int loaded = 0;
    for (const std::string &n : files) {
        std::vector<uint8_t> bytes;
        std::vector<X509 *> certs;
        if (!read_file(g_cert_dir + "/" + n, bytes, false) || !parse_certs(bytes, certs)) {
            DDM_LOG(kIke, kError, "[%lu][Load CA failed][reason:%s is no certificate]", n.c_str());
            return -1;
        }
        int rc = 0;
        for (X509 *c : certs) {
            if (rc == 0 && X509_check_ca(c) != 0) {
                std::string s = name_line(X509_get_subject_name(c));
                if (!subjects.insert(s).second) {
                    rc = -2;
                } else if (X509_STORE_add_cert(x509_cas, c) != 1) {
                    rc = -1;
                } else {
                    loaded++;
                }
            }
            X509_free(c);
        }
        if (rc != 0) {
            return rc;
        }
    }
    DDM_LOG(kIke, kInfo, "[%lu][Load CA][%d certificates]", loaded);
    return loaded;
}

void x509_cert_destroy() {
    if (x509_cas != nullptr) {
        X509_STORE_free(x509_cas);
        x509_cas = nullptr;
    }
}

int x509_crl_init() {
    return 0;
}
int x509_cert_insert(int, void *) {
    return 0;
}
int x509_certreq_decode(void **, const uint8_t *, uint32_t) {
    return 0;
}
void x509_free_aca(void *) {}

void *x509_from_asn(const uint8_t *der, uint32_t len) {
    if (der == nullptr || len == 0 || len > kMaxFileBytes) {
        log_warning("d2i X509 bio failed");
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        log_warning("BIO new failed");
        return nullptr;
    }
    if (BIO_write(bio.get(), der, static_cast<int>(len)) != static_cast<int>(len)) {
        log_warning("BIO write failed");
        return nullptr;
    }
    X509 *c = d2i_X509_bio(bio.get(), nullptr);
    if (c == nullptr) {
        ERR_clear_error();
        log_warning("d2i X509 bio failed");
    }
    return c;
}

void *x509_cert_get(const uint8_t *der, uint32_t len) {
    return x509_from_asn(der, len);
}

int x509_cert_validate(void *cert) {
    if (cert == nullptr) {
        return 0;
    }
    // Trusting every certificate when no CA is configured would let any
    // key holder pass as the gateway: an empty store accepts nothing.
    if (x509_cas == nullptr || sk_X509_OBJECT_num(X509_STORE_get0_objects(x509_cas)) == 0) {
        log_warning("x509 cas is NULL!");
        return 0;
    }
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (ctx == nullptr) {
        return 0;
    }
    int ok = 0;
    if (X509_STORE_CTX_init(ctx, x509_cas, static_cast<X509 *>(cert), nullptr) == 1) {
        ok = X509_verify_cert(ctx) > 0 ? 1 : 0;
        if (ok == 0) {
            int err = X509_STORE_CTX_get_error(ctx);
            if (err != 0) {
                log_warning("cert validate %.100s %d", X509_verify_cert_error_string(err), err);
                DDM_LOG(kIke, kError, "[%lu][Validate cert failed][reason:%.100s]",
                        X509_verify_cert_error_string(err));
            }
        }
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

void x509_cert_free(void *cert) {
    X509_free(static_cast<X509 *>(cert));
}

int x509_certreq_validate(const uint8_t *der, uint32_t len) {
    if (der == nullptr) {
        log_warning("invalid cert length");
        return 0;
    }
    const unsigned char *p = der;
    std::unique_ptr<X509_NAME, NameFree> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
    if (name == nullptr || p != der + len) {
        ERR_clear_error();
        log_warning("name decode failed");
        return 0;
    }
    log_warning("peer trust CA is %s", name_line(name.get()).c_str());
    return 1;
}

char *x509_DN_string(const uint8_t *der, uint32_t len) {
    const unsigned char *p = der;
    std::unique_ptr<X509_NAME, NameFree> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(len)));
    if (name == nullptr) {
        ERR_clear_error();
        log_warning("d2i X509 name failed");
        return nullptr;
    }
    std::string s = name_line(name.get());
    if (s.empty()) {
        log_warning("X509 name oneline failed");
        return nullptr;
    }
    return strdup(s.c_str());
}

int x509_cert_obtain(const uint8_t *id, uint32_t, void *aca, uint8_t **out, uint32_t *out_len) {
    if (aca != nullptr) {
        log_warning("acceptable certificate authorities here");
    }
    if (id == nullptr) {
        log_warning("ID is missing");
        return 0;
    }
    if (g_pLocalCert == nullptr || out == nullptr || out_len == nullptr) {
        return 0;
    }
    x509_serialize(g_pLocalCert, out, out_len);
    return *out != nullptr ? 1 : 0;
}

int x509_cert_get_key(void *cert, EVP_PKEY **key) {
    if (cert == nullptr || key == nullptr) {
        return 0;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pub(
        X509_get_pubkey(static_cast<X509 *>(cert)), &EVP_PKEY_free);
    if (pub == nullptr) {
        ERR_clear_error();
        log_warning("public key is null");
        return 0;
    }
    if (EVP_PKEY_get_base_id(pub.get()) != EVP_PKEY_RSA) {
        log_warning("public key is not a RSA key");
        return 0;
    }
    *key = pub.release();
    return 1;
}

void *x509_cert_dup(void *cert) {
    return cert != nullptr ? X509_dup(static_cast<X509 *>(cert)) : nullptr;
}

void x509_serialize(void *cert, uint8_t **out, uint32_t *out_len) {
    *out = nullptr;
    *out_len = 0;
    int n = i2d_X509(static_cast<X509 *>(cert), nullptr);
    if (n <= 0) {
        return;
    }
    ipsc::CPtr<uint8_t> buf(static_cast<uint8_t *>(malloc(static_cast<size_t>(n))));
    if (buf == nullptr) {
        log_warning("serialize malloc failed");
        return;
    }
    unsigned char *p = buf.get();
    if (i2d_X509(static_cast<X509 *>(cert), &p) != n) {
        return;
    }
    *out = buf.release();
    *out_len = static_cast<uint32_t>(n);
}

char *raw2hex(const uint8_t *raw, size_t len) {
    auto *s = static_cast<char *>(malloc(2 * len + 1));
    if (s == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < len; i++) {
        std::snprintf(s + 2 * i, 3, "%02x", raw[i]);
    }
    s[2 * len] = '\0';
    return s;
}

char *x509_printable(void *cert) {
    uint8_t *der = nullptr;
    uint32_t len = 0;
    x509_serialize(cert, &der, &len);
    if (der == nullptr) {
        return nullptr;
    }
    char *s = raw2hex(der, len);
    free(der);
    return s;
}

void *x509_from_printable(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = strlen(text);
    if (n % 2 != 0 || n == 0) {
        log_warning("from printable badly formatted cert");
        return nullptr;
    }
    std::vector<uint8_t> raw(n / 2);
    for (size_t i = 0; i < raw.size(); i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        if (end != pair + 2) {
            log_warning("from printable badly formatted cert");
            return nullptr;
        }
        raw[i] = static_cast<uint8_t>(v);
    }
    void *c = x509_cert_get(raw.data(), static_cast<uint32_t>(raw.size()));
    if (c == nullptr) {
        log_warning("from printable could not retrieve certificate");
    }
    return c;
}

int x509_cert_get_subjects(void *cert, int *count, uint8_t ***ids, uint32_t **lens) {
    auto *x = static_cast<X509 *>(cert);
    if (x == nullptr || count == nullptr || ids == nullptr || lens == nullptr) {
        return 0;
    }
    // The alternative names are read as the structure they are, never from
    // their printed text: a name holding ", DNS:" cannot forge a second one.
    // One value per kind; a repeated kind keeps its last value.
    std::string host, user, host2;
    std::vector<uint8_t> ip, ip2;
    auto *names =
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) {
        log_warning("cert get subject alt name is null");
    }
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS || g->type == GEN_EMAIL) {
            const ASN1_IA5STRING *s = g->d.ia5;
            std::string v(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s)));
            (g->type == GEN_DNS ? host : user) = v.substr(0, 255);
        } else if (g->type == GEN_IPADD && ASN1_STRING_length(g->d.ip) == 4) {
            const uint8_t *a = ASN1_STRING_get0_data(g->d.ip);
            ip.assign(a, a + 4);
        } else {
            log_warning("cert get subject unsupported subject alternative name: %d", g->type);
        }
    }
    GENERAL_NAMES_free(names);
    const X509_NAME *subject = X509_get_subject_name(x);
    for (int i = 0; subject != nullptr && i < X509_NAME_entry_count(subject); i++) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(subject, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const ASN1_STRING *v = X509_NAME_ENTRY_get_data(e);
        std::string s(reinterpret_cast<const char *>(ASN1_STRING_get0_data(v)),
                      static_cast<size_t>(ASN1_STRING_length(v)));
        if (nid == NID_pkcs9_unstructuredName) {
            host2 = s.substr(0, 255);
        } else if (nid == NID_pkcs9_unstructuredAddress) {
            unsigned b[4];
            char tail = 0;
            if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &tail) == 4 &&
                b[0] < 256 && b[1] < 256 && b[2] < 256 && b[3] < 256) {
                ip2 = {static_cast<uint8_t>(b[0]), static_cast<uint8_t>(b[1]),
                       static_cast<uint8_t>(b[2]), static_cast<uint8_t>(b[3])};
            }
        }
    }
    int dn_len = i2d_X509_NAME(subject, nullptr);
    if (dn_len <= 0) {
        log_warning("cert get subject failed");
        return 0;
    }
    std::vector<uint8_t> dn(static_cast<size_t>(dn_len));
    unsigned char *dp = dn.data();
    (void)i2d_X509_NAME(subject, &dp);
    struct Item {
        uint8_t type;
        std::vector<uint8_t> data;
    };
    std::vector<Item> items;
    items.push_back({IKE_ID_DER_ASN1_DN, dn});
    if (!host.empty()) {
        items.push_back({IKE_ID_FQDN, {host.begin(), host.end()}});
    }
    if (!user.empty()) {
        items.push_back({IKE_ID_USER_FQDN, {user.begin(), user.end()}});
    }
    if (!ip.empty()) {
        items.push_back({IKE_ID_IPV4_ADDR, ip});
    }
    if (!host2.empty()) {
        items.push_back({IKE_ID_FQDN, {host2.begin(), host2.end()}});
    }
    if (!ip2.empty()) {
        items.push_back({IKE_ID_IPV4_ADDR, ip2});
    }
    ipsc::CPtr<uint8_t *> out_owner(
        static_cast<uint8_t **>(calloc(items.size(), sizeof(uint8_t *))));
    ipsc::CPtr<uint32_t> len_owner(static_cast<uint32_t *>(calloc(items.size(), sizeof(uint32_t))));
    if (out_owner == nullptr || len_owner == nullptr) {
        return 0;
    }
    // From here the subject list frees both arrays with its entries.
    uint8_t **out = out_owner.release();
    uint32_t *out_len = len_owner.release();
    for (size_t i = 0; i < items.size(); i++) {
        out[i] = id_body(items[i].type, items[i].data.data(), items[i].data.size());
        if (out[i] == nullptr) {
            cert_free_subjects(static_cast<int>(i), out, out_len);
            return 0;
        }
        out_len[i] = static_cast<uint32_t>(items[i].data.size() + IKE_ID_BODY_HDR);
    }
    *count = static_cast<int>(items.size());
    *ids = out;
    *lens = out_len;
    return 1;
}

int x509_cert_file_get_id(const char *name, int id_type, uint8_t **data) {
    if (name == nullptr || data == nullptr || g_pLocalCert == nullptr) {
        return -1;
    }
    int n = 0;
    uint8_t **ids = nullptr;
    uint32_t *lens = nullptr;
    if (x509_cert_get_subjects(g_pLocalCert, &n, &ids, &lens) == 0) {
        // A certificate without a usable subject is of no use to any exchange.
        cert_usbkey_unload();
        return -1;
    }
    log_warning("x509 cert get subjects is OK, cnt %d", n);
    int result = -1;
    for (int i = 0; i < n; i++) {
        if (ids[i][0] != id_type) {
            continue;
        }
        size_t len = lens[i] - IKE_ID_BODY_HDR;
        auto *copy = static_cast<uint8_t *>(malloc(len + 1));
        if (copy == nullptr) {
            log_warning("can not allocate memory");
            break;
        }
        std::memcpy(copy, ids[i] + IKE_ID_BODY_HDR, len);
        copy[len] = 0;
        *data = copy;
        result = static_cast<int>(len);
        log_warning("CERT subject match the ID type %d, length %d", id_type, result);
        break;
    }
    if (result < 0) {
        log_warning("no CERT subject match the ID type");
    }
    cert_free_subjects(n, ids, lens);
    return result;
}

int x509_cert_issuer_encode(const char *, uint8_t **der) {
    if (g_pLocalCert == nullptr || der == nullptr) {
        return -1;
    }
    const X509_NAME *issuer = X509_get_issuer_name(g_pLocalCert);
    if (issuer == nullptr) {
        log_warning("failed to find issuer of the local certificate");
        return -1;
    }
    int n = i2d_X509_NAME(issuer, nullptr);
    if (n <= 0) {
        log_warning("failed to asn1 encoding");
        return -1;
    }
    auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    if (buf == nullptr) {
        return -1;
    }
    unsigned char *p = buf;
    (void)i2d_X509_NAME(issuer, &p);
    *der = buf;
    return n;
}

int GetCertFromUsbkey(const char *, uint32_t, uint8_t *buf, uint32_t *len) {
    if (buf == nullptr || len == nullptr || g_cert_dir.empty()) {
        return 0;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(g_cert_dir + "/" + IKE_LOCAL_CERT_FILE, bytes, false) || bytes.empty() ||
        bytes.size() >= *len) {
        return 0;
    }
    std::memcpy(buf, bytes.data(), bytes.size());
    *len = static_cast<uint32_t>(bytes.size());
    return 0;
}

int SignHashByUsbkey(const uint8_t *hash, uint32_t hash_len, uint8_t *sig, uint32_t *sig_len) {
    if (hash == nullptr || sig == nullptr || sig_len == nullptr || g_cert_dir.empty()) {
        return -1;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(g_cert_dir + "/" + IKE_LOCAL_KEY_FILE, bytes, true)) {
        return -1;
    }
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        bio != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (key == nullptr) {
        const unsigned char *p = bytes.data();
        key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes.size())));
    }
    pelk::wipe_secret(bytes.data(), bytes.size());
    if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        ERR_clear_error();
        DDM_LOG(kIke, kError, "[%lu][Sign hash failed][reason:no RSA key]");
        return -1;
    }
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t out = *sig_len;
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig, &out, hash, hash_len) != 1) {
        ERR_clear_error();
        DDM_LOG(kIke, kError, "[%lu][Sign hash failed][reason:sign error]");
        return -1;
    }
    *sig_len = static_cast<uint32_t>(out);
    return 0;
}

void IKE_SetChoiceCertName(const char *) {}
void CertUk_DisplayUserCertNameToLog(const char *) {}

int cert_usbkey_load() {
    DDM_LOG(kIke, kInfo, "[%lu][Load cert][start]");
    if (g_pLocalCert != nullptr) {
        DDM_LOG(kIke, kInfo, "[%lu][Load cert failed][reason:local cert is not empty, index %d]",
                static_cast<int>(g_ulCertIndex));
        X509_free(g_pLocalCert);
        g_pLocalCert = nullptr;
    }
    std::vector<uint8_t> buf(IKE_CERT_MAX + 1, 0);
    uint32_t len = IKE_CERT_MAX;
    int rc = GetCertFromUsbkey("", g_ulCertIndex, buf.data(), &len);
    if (rc != 0) {
        DDM_LOG(kIke, kError,
                "[%lu][Load cert from usbkey failed][reason:get certificate %s  from usbkey %s, "
                "error %d]",
                IKE_LOCAL_CERT_FILE, ike_cert_dir(), rc);
        return -1;
    }
    if (len == IKE_CERT_MAX) {
        DDM_LOG(kIke, kError, "[%lu][Load cert failed][reason:get certificate from usbkey]");
        return -1;
    }
    const unsigned char *p = buf.data();
    g_pLocalCert = d2i_X509(nullptr, &p, static_cast<long>(len));
    if (g_pLocalCert == nullptr) {
        char err[256] = {};
        ERR_error_string_n(ERR_get_error(), err, sizeof(err));
        ERR_clear_error();
        DDM_LOG(kIke, kError, "[%lu][Load cert failed][reason:failed to create x509 cert %s]", err);
        return -1;
    }
    return 0;
}

void cert_usbkey_unload() {
    if (g_pLocalCert != nullptr) {
        X509_free(g_pLocalCert);
        g_pLocalCert = nullptr;
    }
}

int ike_certreq_check(uint8_t type, const uint8_t *authority, size_t len) {
    const cert_handler *h = cert_get(type);
    if (h == nullptr) {
        return 0;
    }
    return len == 0 || h->certreq_validate(authority, static_cast<uint32_t>(len)) != 0 ? 1 : 0;
}

}  // namespace ike
