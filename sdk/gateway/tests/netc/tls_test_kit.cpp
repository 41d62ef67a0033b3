/*
 * Makes keys and certificates in memory and runs `openssl s_server` as a child process. Key,
 * subject and issuer go through CertParams into make_cert; pem_of turns the results into text, and
 * TempDir::write stores text as a file that can be named in the arguments of SServer. The child is
 * driven over two pipes: send feeds its stdin, and a reader thread appends its stdout and stderr
 * to output_. That string, guarded by lock_, is the shared state which the constructor searches
 * for the port and output_has for a text.
 */
#include "sdk/gateway/tests/netc/tls_test_kit.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

extern char **environ;

namespace netc_test {

PkeyPtr make_ec_key() {
    return PkeyPtr(EVP_EC_gen("P-256"));
}

X509Ptr make_cert(const CertParams &params) {
    X509Ptr cert(X509_new());
    // Counts through the whole process, so two certificates of one issuer differ in serial number.
    static std::atomic<long> serial{1};
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Both ends are offsets from now. The default -1 gives -86400 s, a start one day ago; a
    // negative not_after_days gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), params.not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), params.not_after_days * 86400L);
    X509_NAME *name = X509_get_subject_name(cert.get());
    // The length is passed rather than found from a terminator, because BMPString text holds zero
    // bytes: "A" is 00 41.
    X509_NAME_add_entry_by_NID(name, NID_commonName, params.cn_type,
                               reinterpret_cast<const unsigned char *>(params.cn.data()),
                               static_cast<int>(params.cn.size()), -1, 0);
    // The name is copied here, so a self-signed certificate needs its subject filled in first.
    X509_set_issuer_name(cert.get(), params.issuer ? X509_get_subject_name(params.issuer) : name);
    X509_set_pubkey(cert.get(), params.key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, params.issuer ? params.issuer : cert.get(), cert.get(), nullptr, nullptr,
                   0);
    auto add = [&](int nid, const std::string &value) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // A value OpenSSL can't parse yields no extension and is skipped. X509_add_ext stores a
        // copy, hence the free.
        if (ext != nullptr) {
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
    };
    add(NID_basic_constraints, params.ca ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage, params.ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!params.san.empty()) {
        add(NID_subject_alt_name, params.san);
    }
    // Signing comes last because the signature covers all fields set above. Set issuer and
    // issuer_key together: with issuer alone, the certificate names that issuer but is signed with
    // its own key.
    X509_sign(cert.get(), params.issuer_key ? params.issuer_key : params.key, EVP_sha256());
    return cert;
}

std::string pem_of(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied before BIO_free.
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY *key) {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

void TempDir::write(const std::string &name, const std::string &data) const {
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << data;
}

SServer::SServer(const std::vector<std::string> &args) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies on 0, 1 and 2 stay
    // open there.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, the reader sees end of file once the child
    // is gone.
    close(in_pipe[0]);
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    if (rc != 0) {
        // A failed spawn leaves the pid unspecified; -1 keeps the destructor from signalling a
        // stranger.
        pid_ = -1;
        return;
    }
    reader_ = std::thread([this] {
        char buf[4096];
        while (!stop_.load()) {
            struct pollfd pfd = {out_fd_, POLLIN, 0};
            // The 50 ms limit lets the loop notice stop_ even when the child prints nothing.
            if (poll(&pfd, 1, 50) <= 0) {
                continue;
            }
            ssize_t n = read(out_fd_, buf, sizeof(buf));
            if (n <= 0) {
                return;
            }
            std::lock_guard<std::mutex> hold(lock_);
            output_.append(buf, static_cast<size_t>(n));
        }
    });
    // The server names its port once it listens.
    static const std::regex accept_line("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            std::smatch m;
            if (std::regex_search(output_, m, accept_line)) {
                port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SServer::~SServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The reader is joined before out_fd_ is closed, so it never polls a closed or reused
    // descriptor.
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
}

void SServer::send(const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(in_fd_, data.data() + off, data.size() - off);
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

bool SServer::output_has(const std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Searches everything printed since the start, so a text from before the call matches
            // at once.
            if (output_.find(text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace netc_test
