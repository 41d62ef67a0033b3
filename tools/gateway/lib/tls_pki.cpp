/*
 * Builds a small RSA certificate authority with one server certificate, stores the bundle as PEM
 * files and turns it into an OpenSSL server context. load_or_make_pki() picks between the files on
 * disk and a fresh bundle; either way the result is plain PEM text, which make_server_context()
 * parses again. Failures come back as an empty result or false, with the reason in the error
 * string.
 */
#include "tools/gateway/lib/tls_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tools/gateway/lib/pki_pem.h"

namespace pelk::gw {
namespace {

constexpr unsigned kRsaBits = 2048;
using gmtls::PkeyPtr;
using gmtls::X509Ptr;

// Takes the oldest queued error, usually the root cause, and clears the rest so that they don't
// show up in a later message. Call it right after the failing step, before other OpenSSL calls
// touch the queue.
std::string ssl_error(const char *what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + ": " + buf;
}

// The certificate comes back without issuer, extensions or signature; the caller adds these, with
// the signature last.
X509Ptr new_cert(EVP_PKEY *key, const std::string &cn) {
    X509Ptr cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    bool ok = init_test_cert(cert.get(), key);
    // This points into the certificate, which still owns it: entries added below change the
    // subject in place, and the name must not be freed.
    X509_NAME *name = X509_get_subject_name(cert.get());
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>("pelk test gateway"),
                                    -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                    0) == 1;
    return ok ? std::move(cert) : nullptr;
}

}  // namespace

std::optional<PemBundle> make_test_pki(const std::string &server_name,
                                       const std::vector<std::string> &ip_addresses,
                                       std::string &error) {
    PkeyPtr ca_key(EVP_RSA_gen(kRsaBits));
    PkeyPtr server_key(EVP_RSA_gen(kRsaBits));
    if (!ca_key || !server_key) {
        error = ssl_error("key generation");
        return std::nullopt;
    }
    X509Ptr ca = new_cert(ca_key.get(), "pelk test gateway CA");
    // Issuer equals subject, which makes this the self-signed root. The signature covers
    // everything set before it, so X509_sign stays last; it returns the signature's length, hence
    // the test against 0 and not 1. The subject key identifier must be in place here because the
    // server certificate's authority key identifier is taken from it.
    if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_cert_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !add_cert_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_cert_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        error = ssl_error("CA certificate");
        return std::nullopt;
    }
    std::string san = "DNS:" + server_name;
    for (const std::string &ip : ip_addresses) {
        san += ",IP:" + ip;
    }
    X509Ptr server = new_cert(server_key.get(), server_name);
    // Issued under the CA's name and signed with the CA's key, not its own. keyEncipherment
    // permits RSA key exchange, and digitalSignature the suites where the server signs the
    // handshake. "keyid:always" makes the extension fail if the CA has no key identifier.
    if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_cert_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_cert_ext(server.get(), ca.get(), NID_key_usage,
                      "critical,digitalSignature,keyEncipherment") ||
        !add_cert_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_cert_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        !add_cert_ext(server.get(), ca.get(), NID_subject_alt_name, san) ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
        error = ssl_error("server certificate");
        return std::nullopt;
    }
    PemBundle pem{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
    if (pem.ca_cert.empty() || pem.server_cert.empty() || pem.server_key.empty()) {
        error = ssl_error("PEM encoding");
        return std::nullopt;
    }
    return pem;
}

bool write_text_file(const std::string &path, const std::string &text, bool private_file,
                     std::string &error) {
    // Written beside the target and renamed, so a reader never sees half a file.
    std::string tmp = path + ".tmp";
    // O_TRUNC clears what an interrupted earlier run may have left under the temporary name.
    int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644);
    if (fd < 0) {
        error = "cannot write " + path;
        return false;
    }
    size_t off = 0;
    // write() may take only part of the text: if 1000 of 3000 bytes went out, the next round
    // starts at offset 1000. A return of 0 counts as failure, which keeps the loop from spinning.
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            error = "cannot write " + path;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    // close() is checked before the rename because some file systems report a failed write only
    // there; the target then keeps its old content.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        error = "cannot write " + path;
        return false;
    }
    return true;
}

// Checks only that the three files can be read. Whether they hold valid PEM and the key fits the
// certificate comes out in make_server_context().
std::optional<PemBundle> load_pki(const std::string &dir, std::string &error) {
    auto ca = read_text_file(dir + "/ca.pem");
    auto cert = read_text_file(dir + "/server.pem");
    auto key = read_text_file(dir + "/server.key");
    if (!ca || !cert || !key) {
        error = dir + ": needs ca.pem, server.pem and server.key";
        return std::nullopt;
    }
    return PemBundle{*ca, *cert, *key};
}

// The result of mkdir is ignored since the folder may exist already; if it could not be made, the
// first write fails and sets the error. Parent folders are not created.
bool save_pki(const std::string &dir, const PemBundle &pem, std::string &error) {
    ::mkdir(dir.c_str(), 0700);
    return write_text_file(dir + "/ca.pem", pem.ca_cert, false, error) &&
           write_text_file(dir + "/server.pem", pem.server_cert, false, error) &&
           write_text_file(dir + "/server.key", pem.server_key, true, error);
}

std::optional<PemBundle> load_or_make_pki(const std::string &dir, const std::string &server_name,
                                          const std::vector<std::string> &ip_addresses,
                                          std::string &error) {
    struct stat st {};
    // server.pem alone decides. Once it exists, a missing ca.pem or server.key is an error and not
    // a reason to make a new bundle, and server_name and ip_addresses are not compared with the
    // stored certificate.
    if (::stat((dir + "/server.pem").c_str(), &st) == 0) {
        return load_pki(dir, error);
    }
    auto pem = make_test_pki(server_name, ip_addresses, error);
    // A bundle that could not be saved is not returned, even though it would work for this run.
    if (pem && !save_pki(dir, *pem, error)) {
        return std::nullopt;
    }
    return pem;
}

SslCtxPtr make_server_context(const PemBundle &pem, std::string &error) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = ssl_error("SSL_CTX_new");
        return nullptr;
    }
    X509Ptr cert = cert_from_pem(pem.server_cert);
    PkeyPtr key = key_from_pem(pem.server_key);
    X509Ptr ca = cert_from_pem(pem.ca_cert);
    if (!cert || !key || !ca) {
        error = ssl_error("reading the PEM bundle");
        return nullptr;
    }
    // The certificate goes in first: the key is checked against it, and the chain certificate is
    // attached to it. The context takes its own references, so cert, key and ca can be released on
    // return.
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1 ||
        SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) != 1) {
        error = ssl_error("installing the certificate");
        return nullptr;
    }
    // The client's TLS 1.2 offer holds RSA key-exchange suites only; keep them
    // next to the library's defaults.
    if (SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:AES256-SHA:AES128-SHA") != 1) {
        error = ssl_error("cipher list");
        return nullptr;
    }
    // In TLS 1.3 this option only switches to stateful tickets, so the ticket count must be 0 as
    // well for none to be sent.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx.get(), 0);  // each request is its own connection
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
    return ctx;
}

}  // namespace pelk::gw
