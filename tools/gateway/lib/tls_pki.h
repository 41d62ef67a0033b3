// Certificates of the test gateway: a test CA and a server certificate it
// signs, made on the spot or loaded from a folder, and the TLS server context.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace pelk::gw {

struct PemBundle {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;  // the CA key is dropped once the server certificate is signed
};

// Makes an RSA test CA and a server certificate for `server_name` and the
// given IPv4 addresses (subject alternative names). RSA because the client
// offers suites with RSA key exchange only.
std::optional<PemBundle> make_test_pki(const std::string &server_name,
                                       const std::vector<std::string> &ip_addresses,
                                       std::string &error);

// Folder layout: ca.pem, server.pem, server.key (0600).
std::optional<PemBundle> load_pki(const std::string &dir, std::string &error);
bool save_pki(const std::string &dir, const PemBundle &pem, std::string &error);

// Loads the folder when it holds a bundle, else makes one and saves it there.
std::optional<PemBundle> load_or_make_pki(const std::string &dir, const std::string &server_name,
                                          const std::vector<std::string> &ip_addresses,
                                          std::string &error);

bool write_text_file(const std::string &path, const std::string &text, bool private_file,
                     std::string &error);

struct SslCtxFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server context holding the bundle's certificate, key and chain.
SslCtxPtr make_server_context(const PemBundle &pem, std::string &error);

}  // namespace pelk::gw
