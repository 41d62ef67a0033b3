// The GM-TLS side of the gateway's certificates: an SM2 test CA, a signing
// and an encryption certificate, as the double-certificate key exchange needs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_context.h"

namespace pelk::gw {

struct GmPemBundle {
    std::string ca_cert;
    std::string sign_cert;
    std::string sign_key;
    std::string enc_cert;
    std::string enc_key;
};

std::optional<GmPemBundle> make_gm_test_pki(const std::string &server_name,
                                            const std::vector<std::string> &ip_addresses,
                                            std::string &error);

// Folder layout: gm-ca.pem, gm-sign.pem, gm-sign.key, gm-enc.pem, gm-enc.key.
std::optional<GmPemBundle> load_or_make_gm_pki(const std::string &dir,
                                               const std::string &server_name,
                                               const std::vector<std::string> &ip_addresses,
                                               std::string &error);

// The server's key pairs and chain, ready for a GM-TLS server context.
std::shared_ptr<const gmtls::Credentials> gm_credentials(const GmPemBundle &pem,
                                                         std::string &error);

}  // namespace pelk::gw
