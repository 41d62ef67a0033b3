// Settings shared by the sessions of one role: trust anchors and checks for
// a client, signing and encryption credentials for a server.
#pragma once

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_crypto.h"

namespace pelk::gmtls {

enum class Role { kClient, kServer };

// A server's two key pairs: the signing certificate authenticates the key
// exchange, the encryption certificate's key receives the pre-master secret.
struct Credentials {
    X509Ptr sign_cert;
    PkeyPtr sign_key;
    X509Ptr enc_cert;
    PkeyPtr enc_key;
    std::vector<X509Ptr> chain;  // CA certificates sent after the two
};

// Loads PEM files (chain_file may be empty). False with a reason in `error`.
[[nodiscard]] bool load_credentials(const std::string &sign_cert_file,
                                    const std::string &sign_key_file,
                                    const std::string &enc_cert_file,
                                    const std::string &enc_key_file, const std::string &chain_file,
                                    Credentials &out, std::string &error);

struct Config {
    Role role = Role::kClient;
    // Client: verify the server's chains; off accepts any SM2 certificates.
    bool verify_peer = true;
    std::string ca_file;  // PEM trust anchors
    std::string ca_pem;   // further PEM trust anchors held in memory
    bool use_default_ca_paths = false;
    // Client: name or address the signing certificate must match; empty checks none.
    std::string host_name;
    // Server: the key pairs to present.
    std::shared_ptr<const Credentials> credentials;
    // Random source; empty means the system's.
    RandomFn random;
    // Receives one line per state change ("wait-server-hello -> wait-certificate")
    // and the reason of a failure; never key material. Empty: no trace.
    std::function<void(const std::string &line)> trace;
};

class Context {
public:
    // Builds the context; nullptr with a reason in `error` when the
    // configuration cannot be used (unreadable anchors, missing credentials).
    static std::shared_ptr<const Context> create(const Config &config, std::string &error);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    Role role() const { return role_; }
    bool verify_peer() const { return verify_peer_; }
    const std::string &host_name() const { return host_name_; }
    X509_STORE *store() const { return store_; }
    const Credentials *credentials() const { return credentials_.get(); }
    const RandomFn &random() const { return random_; }
    const std::function<void(const std::string &)> &trace() const { return trace_; }

private:
    Context() = default;

    Role role_ = Role::kClient;
    bool verify_peer_ = true;
    std::string host_name_;
    X509_STORE *store_ = nullptr;
    std::shared_ptr<const Credentials> credentials_;
    RandomFn random_;
    std::function<void(const std::string &)> trace_;
};

}  // namespace pelk::gmtls
