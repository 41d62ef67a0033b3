// TLS peers for the connection tests: certificates made with OpenSSL's API
// in a temporary folder, and `openssl s_server` started on a free loopback
// port and stopped by its pid.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/support/temp_dir.h"

namespace netc_test {

struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

PkeyPtr make_ec_key();

struct CertParams {
    std::string cn;
    int cn_type = MBSTRING_UTF8;  // or V_ASN1_BMPSTRING with big-endian UCS-2 bytes in cn
    EVP_PKEY *key = nullptr;
    X509 *issuer = nullptr;  // nullptr: self-signed
    EVP_PKEY *issuer_key = nullptr;
    bool ca = false;
    std::string san;  // e.g. "DNS:gw.test,IP:127.0.0.1"
    long not_before_days = -1;
    long not_after_days = 30;
};
X509Ptr make_cert(const CertParams &params);

std::string pem_of(X509 *cert);
std::string pem_of(EVP_PKEY *key);

// A folder under the system's temporary folder, removed with its contents.
class TempDir : public pelk_test::TempDir {
public:
    TempDir() : pelk_test::TempDir("netc") {}
    void write(const std::string &name, const std::string &data) const;
};

// `openssl s_server` on 127.0.0.1 with a port the system picks. What the
// test writes to it is sent to the client; what the client sends shows up in
// its output.
class SServer {
public:
    explicit SServer(const std::vector<std::string> &args);
    ~SServer();
    SServer(const SServer &) = delete;
    SServer &operator=(const SServer &) = delete;

    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void send(const std::string &data);
    // Waits (at most 30 s) until the output holds `text`.
    bool output_has(const std::string &text);

private:
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    uint16_t port_ = 0;
    std::mutex lock_;
    std::string output_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

}  // namespace netc_test
