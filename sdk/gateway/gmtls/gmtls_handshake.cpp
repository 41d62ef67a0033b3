// The handshake steps of the two roles. Each step gets the body of the
// message its state expects and returns 0 or the alert to send; state
// changes happen only here and in gmtls_connection.cpp.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "sdk/gateway/gmtls/gmtls_connection.h"
#include "sdk/gateway/gmtls/gmtls_verify.h"

namespace pelk::gmtls {

namespace {

// Encodes in two passes: i2d_X509 with a null output only reports the length, and the second call
// writes into a buffer of that size. The result is empty on failure, which client_key_exchange
// tests for, since a DER certificate is never zero bytes long.
std::vector<uint8_t> cert_der(X509 *cert) {
    std::vector<uint8_t> der;
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) {
        return der;
    }
    der.resize(static_cast<size_t>(len));
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy and der
    // keeps the start of the buffer.
    unsigned char *p = der.data();
    if (i2d_X509(cert, &p) != len) {
        der.clear();
    }
    return der;
}

bool contains(const std::vector<uint16_t> &v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Keeps the random in client_random_ as well as in the message, because the signature check in
// client_key_exchange must see the same bytes that were sent. The session ID stays empty, so no
// earlier session is offered for resumption.
uint8_t Connection::client_start() {
    ClientHello hello;
    if (!ctx_->random()(client_random_.data(), client_random_.size())) {
        return kInternalError;
    }
    hello.random = client_random_;
    // Only the first entry can be selected: client_server_hello refuses any suite but
    // kSuiteEccSm4CbcSm3. The second is a signalling value, not a cipher suite.
    hello.suites = {kSuiteEccSm4CbcSm3, kSuiteEmptyRenegotiationInfo};
    hello.compressions = {kCompressionNull};
    if (!send_handshake(build_client_hello(hello))) {
        return kInternalError;
    }
    set_state(State::kWaitServerHello);
    return 0;
}

// Stores nothing in the connection until each check has passed. The version must equal kVersion
// exactly, so there is no falling back to another one, and the suite and compression must be the
// single pair that client_start offered.
uint8_t Connection::client_server_hello(std::span<const uint8_t> body) {
    ServerHello hello;
    if (parse_server_hello(body, hello) != 0) {
        failure_ = "malformed server hello";
        return kDecodeError;
    }
    if (hello.version != kVersion) {
        failure_ = "server chose another protocol version";
        return kProtocolVersion;
    }
    if (hello.suite != kSuiteEccSm4CbcSm3 || hello.compression != kCompressionNull) {
        failure_ = "server chose a suite or compression not offered";
        return kIllegalParameter;
    }
    server_random_ = hello.random;
    set_state(State::kWaitCertificate);
    return 0;
}

// Fills peer_chain_, which later steps read by position: entry 0 checks the key exchange signature
// and entry 1 receives the encrypted pre-master secret.
uint8_t Connection::client_certificate(std::span<const uint8_t> body) {
    std::vector<std::span<const uint8_t>> ders;
    if (parse_certificate(body, ders) != 0) {
        failure_ = "malformed certificate message";
        return kDecodeError;
    }
    if (!decode_chain(ders, peer_chain_)) {
        failure_ = "undecodable certificate";
        return kBadCertificate;
    }
    ChainCheck check =
        check_server_chain(ctx_->store(), peer_chain_, ctx_->verify_peer(), ctx_->host_name());
    // Recorded before the alert is tested, so the verification result is kept for a failed
    // handshake too.
    verify_result_ = check.verify_result;
    if (check.alert != 0) {
        // An alert can come with a result of X509_V_OK. The chain then verified, or was not judged
        // on that ground, but its certificates do not suit this key exchange, and the text tells
        // the two cases apart.
        failure_ = verify_result_ != X509_V_OK ? "certificate verification failed"
                                               : "server certificates unusable for this suite";
        return check.alert;
    }
    set_state(State::kWaitKeyExchange);
    return 0;
}

// Proves that the holder of the signing key vouches for the encryption certificate in this
// handshake: the signature covers both randoms and that certificate, so one made for other randoms
// does not verify. Entries 0 and 1 of peer_chain_ are read without a size check, so this step must
// run only after client_certificate has accepted the chain.
uint8_t Connection::client_key_exchange(std::span<const uint8_t> body) {
    std::span<const uint8_t> sig;
    if (parse_server_key_exchange(body, sig) != 0) {
        failure_ = "malformed server key exchange";
        return kDecodeError;
    }
    std::vector<uint8_t> enc_der = cert_der(peer_chain_[1].get());
    if (enc_der.empty()) {
        return kInternalError;
    }
    std::vector<uint8_t> tbs = key_exchange_signed_data(client_random_, server_random_, enc_der);
    if (!sm2_verify(X509_get0_pubkey(peer_chain_[0].get()), tbs, sig)) {
        failure_ = "server key exchange signature does not verify";
        return kDecryptError;
    }
    set_state(State::kWaitCertRequestOrDone);
    return 0;
}

// Sends the client's whole second flight. The order on the wire is the optional empty certificate
// list, ClientKeyExchange, ChangeCipherSpec, Finished.
uint8_t Connection::client_hello_done(std::span<const uint8_t> body) {
    if (!body.empty()) {
        failure_ = "malformed server hello done";
        return kDecodeError;
    }
    // Asked for a certificate we do not have: an empty list (RFC 4346 section 7.4.6).
    if (cert_requested_ && !send_handshake(build_certificate({}))) {
        return kInternalError;
    }
    SecretBytes pre_master(kPreMasterLen);
    // The first two bytes carry the protocol version, high byte first, and the rest is random.
    // server_client_key_exchange tests these same two bytes after decryption, so both sides must
    // keep this layout.
    pre_master.data()[0] = static_cast<uint8_t>(kVersion >> 8);
    pre_master.data()[1] = static_cast<uint8_t>(kVersion);
    if (!ctx_->random()(pre_master.data() + 2, kPreMasterLen - 2)) {
        return kInternalError;
    }
    std::vector<uint8_t> cipher;
    // Encrypts to entry 1, the encryption certificate, not to the signing key in entry 0. The size
    // limit is there because the ciphertext travels behind a 16-bit length, which cannot express
    // more than 65535 bytes.
    if (!sm2_encrypt(X509_get0_pubkey(peer_chain_[1].get()), pre_master.span(), cipher) ||
        cipher.size() > 0xffff) {
        failure_ = "cannot encrypt the pre-master secret";
        return kInternalError;
    }
    // The chain stops at the first failure and its order matters: Finished is computed from the
    // master secret, so the keys must be derived before it, and it must follow ChangeCipherSpec
    // because it is the first message under the new keys.
    if (!send_handshake(build_client_key_exchange(cipher)) || !derive_keys(pre_master.span()) ||
        !send_change_cipher_spec() || !send_finished()) {
        return kInternalError;
    }
    set_state(State::kWaitChangeCipherSpec);
    return 0;
}

// Answers a ClientHello with the server's complete flight, then waits for the key exchange. The
// checks run before any random is drawn or message sent, so a refused hello costs no signature.
uint8_t Connection::server_client_hello(std::span<const uint8_t> body) {
    ClientHello hello;
    if (parse_client_hello(body, hello) != 0) {
        failure_ = "malformed client hello";
        return kDecodeError;
    }
    if (hello.version != kVersion) {
        failure_ = "client offered another protocol version";
        return kProtocolVersion;
    }
    if (!contains(hello.suites, kSuiteEccSm4CbcSm3)) {
        failure_ = "client offered no common suite";
        return kHandshakeFailure;
    }
    if (std::find(hello.compressions.begin(), hello.compressions.end(), kCompressionNull) ==
        hello.compressions.end()) {
        failure_ = "client offered no null compression";
        return kDecodeError;
    }
    client_random_ = hello.random;
    if (!ctx_->random()(server_random_.data(), server_random_.size())) {
        return kInternalError;
    }
    // The pointer is dereferenced untested, so a context used for the server role must have its
    // credentials in place before a handshake starts.
    const Credentials &cred = *ctx_->credentials();
    std::vector<std::vector<uint8_t>> ders;
    // The order is part of the protocol: signing certificate first, encryption certificate second,
    // then the rest of the chain. The client picks them by index, and ders[1] is also what gets
    // signed below.
    ders.push_back(cert_der(cred.sign_cert.get()));
    ders.push_back(cert_der(cred.enc_cert.get()));
    for (const auto &c : cred.chain) {
        ders.push_back(cert_der(c.get()));
    }
    std::vector<uint8_t> sig;
    if (!sm2_sign(cred.sign_key.get(),
                  key_exchange_signed_data(client_random_, server_random_, ders[1]), sig)) {
        failure_ = "cannot sign the key exchange";
        return kInternalError;
    }
    // Suite and compression come from the defaults of ServerHello, which are the values just found
    // in the client's lists. The empty session ID tells the client that the session cannot be
    // resumed.
    ServerHello reply;
    reply.random = server_random_;
    if (!send_handshake(build_server_hello(reply)) || !send_handshake(build_certificate(ders)) ||
        !send_handshake(build_server_key_exchange(sig)) ||
        !send_handshake(handshake_message(kServerHelloDone, {}))) {
        return kInternalError;
    }
    set_state(State::kWaitClientKeyExchange);
    return 0;
}

// Recovers the pre-master secret and derives the keys. Only a malformed body or a local failure
// ends the handshake here.
uint8_t Connection::server_client_key_exchange(std::span<const uint8_t> body) {
    std::span<const uint8_t> cipher;
    if (parse_client_key_exchange(body, cipher) != 0) {
        failure_ = "malformed client key exchange";
        return kDecodeError;
    }
    // A pre-master secret that does not decrypt, or carries the wrong
    // version, is replaced by a random one so that the failure shows only at
    // Finished and the peer learns nothing about the decryption (RFC 5246
    // section 7.4.7.1).
    SecretBytes random_pms(kPreMasterLen);
    // Drawn before decryption is tried, so the replacement is ready whatever the outcome and a
    // failing random source is reported independently of it.
    if (!ctx_->random()(random_pms.data(), kPreMasterLen)) {
        return kInternalError;
    }
    SecretBytes decrypted;
    // The length test must stay ahead of the two version bytes, since the && chain is what keeps
    // an empty or short plaintext from being indexed.
    bool ok = sm2_decrypt(ctx_->credentials()->enc_key.get(), cipher, decrypted) &&
              decrypted.size() == kPreMasterLen &&
              decrypted.data()[0] == static_cast<uint8_t>(kVersion >> 8) &&
              decrypted.data()[1] == static_cast<uint8_t>(kVersion);
    if (!derive_keys(ok ? decrypted.span() : random_pms.span())) {
        return kInternalError;
    }
    set_state(State::kWaitChangeCipherSpec);
    return 0;
}

}  // namespace pelk::gmtls
