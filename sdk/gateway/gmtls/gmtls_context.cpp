/*
 * Turns PEM data and configuration into the OpenSSL objects a handshake works with.
 * load_credentials() fills and checks a server's key pairs, which can then go into a Config.
 * Context::create() branches on the role: a server must bring credentials and gets no trust store,
 * while a client gets a store filled from the configured anchor sources. Failures come back as
 * false or nullptr with a reason in error.
 */
#include "sdk/gateway/gmtls/gmtls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace pelk::gmtls {

namespace {

struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

X509Ptr read_cert(const std::string &file) {
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Null when the file cannot be opened or does not parse. With no password callback passed,
// OpenSSL's default one asks on the terminal for an encrypted key's passphrase.
PkeyPtr read_key(const std::string &file) {
    BioPtr bio(BIO_new_file(file.c_str(), "r"));
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Every certificate in a PEM stream; false when the stream holds none.
bool read_certs(BIO *bio, std::vector<X509Ptr> &out) {
    // out may already hold certificates, so success is measured by growth.
    size_t before = out.size();
    while (X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        out.emplace_back(x);
    }
    ERR_clear_error();  // the end of the stream reads as an error
    return out.size() > before;
}

bool add_anchors(X509_STORE *store, BIO *bio) {
    std::vector<X509Ptr> certs;
    if (!read_certs(bio, certs)) {
        return false;
    }
    // The store takes its own reference to each certificate, so certs can release its own on
    // return.
    for (auto &c : certs) {
        // Anchors may sign with SM2 too: their own signatures are checked
        // when they stand in the middle of a chain.
        if (!set_sm2_id(c.get()) || X509_STORE_add_cert(store, c.get()) != 1) {
            return false;
        }
    }
    return true;
}

}  // namespace

// out is filled step by step and the chain is appended to, so after false it may hold part of a
// set; use it only on true.
bool load_credentials(const std::string &sign_cert_file, const std::string &sign_key_file,
                      const std::string &enc_cert_file, const std::string &enc_key_file,
                      const std::string &chain_file, Credentials &out, std::string &error) {
    out.sign_cert = read_cert(sign_cert_file);
    out.sign_key = read_key(sign_key_file);
    out.enc_cert = read_cert(enc_cert_file);
    out.enc_key = read_key(enc_key_file);
    if (!out.sign_cert || !out.sign_key || !out.enc_cert || !out.enc_key) {
        error = "cannot read signing or encryption certificate or key";
        return false;
    }
    if (!chain_file.empty()) {
        BioPtr bio(BIO_new_file(chain_file.c_str(), "r"));
        if (!bio || !read_certs(bio.get(), out.chain)) {
            error = "cannot read certificate chain";
            return false;
        }
    }
    // A certificate paired with the other pair's key is caught here, at load time, instead of
    // during a handshake.
    if (!is_sm2_key(out.sign_key.get()) || !is_sm2_key(out.enc_key.get()) ||
        X509_check_private_key(out.sign_cert.get(), out.sign_key.get()) != 1 ||
        X509_check_private_key(out.enc_cert.get(), out.enc_key.get()) != 1) {
        error = "keys are not SM2 keys matching their certificates";
        return false;
    }
    return true;
}

std::shared_ptr<const Context> Context::create(const Config &config, std::string &error) {
    std::shared_ptr<Context> ctx(new Context());
    ctx->role_ = config.role;
    ctx->verify_peer_ = config.verify_peer;
    ctx->host_name_ = config.host_name;
    ctx->credentials_ = config.credentials;
    // An empty source is replaced here, so callers of random() need no test; trace_ may stay
    // empty.
    ctx->random_ = config.random ? config.random : RandomFn(system_random);
    ctx->trace_ = config.trace;

    if (config.role == Role::kServer) {
        const Credentials *c = config.credentials.get();
        if (c == nullptr || !c->sign_cert || !c->sign_key || !c->enc_cert || !c->enc_key) {
            error = "server needs signing and encryption credentials";
            return nullptr;
        }
        return ctx;
    }
    ctx->store_ = X509_STORE_new();
    if (ctx->store_ == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // The three sources add to one store; with none set it stays empty and creation still
    // succeeds.
    if (!config.ca_file.empty()) {
        BioPtr bio(BIO_new_file(config.ca_file.c_str(), "r"));
        if (!bio || !add_anchors(ctx->store_, bio.get())) {
            error = "cannot read CA file";
            return nullptr;
        }
    }
    if (!config.ca_pem.empty()) {
        // The BIO reads config.ca_pem in place, without a copy.
        BioPtr bio(BIO_new_mem_buf(config.ca_pem.data(), static_cast<int>(config.ca_pem.size())));
        if (!bio || !add_anchors(ctx->store_, bio.get())) {
            error = "cannot read CA certificates";
            return nullptr;
        }
    }
    if (config.use_default_ca_paths && X509_STORE_set_default_paths(ctx->store_) != 1) {
        error = "cannot load the system's trust anchors";
        return nullptr;
    }
    return ctx;
}

Context::~Context() {
    // store_ is null in a server's context, which X509_STORE_free accepts.
    X509_STORE_free(store_);
}

}  // namespace pelk::gmtls
