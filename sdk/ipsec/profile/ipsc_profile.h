// Fills the connection configuration (g_stIPSECConfig) and the PPP
// credentials (stLogIn) from outside the path: a JSON profile for the
// settings and a separate secrets text for the pre-shared key and the
// passwords. Secrets never come from the profile or the command line: they
// are read from a file only its owner may read (mode 0600 or stricter) or
// from standard input, and every buffer that held them is wiped.
//
// Every refusal is whole: an unknown field, a value of the wrong type, a
// number beyond 32 bits or a text that does not fit its field leaves the
// records untouched and names the field in the error.
//
// Profile fields (all optional; absent ones stay zero):
//   "lns_address", "host_name", "gateway_address",
//   "local_gateway_name", "remote_gateway_name": texts
//   "ipsec", "ike_auth_method", "ppp_auth_choice", "tunnel_auth",
//   "disable_mode_cfg", "gateway_is_lns", "encap_mode", "esp_alg_flag1",
//   "esp_alg_flag2", "ike_hash", "ike_cipher", "phase1_mode", "ike_id_type",
//   "dh_group", "pfs", "pfs_group", "ike_sa_lifetime", "ipsec_sa_lifetime":
//   unsigned 32-bit numbers
//   "routes": up to 64 objects {"address": dotted, "mask": dotted}
//   "user_name", "cert_name": texts of the credentials
// Secrets text: lines "psk=...", "tunnel_password=...", "password=..."; an
// empty line or one starting with '#' is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/ipsc_base/base/ipsc_config.h"

// 0, or 1 with *error naming the refusal.
uint32_t IPSC_Profile_Parse(const char *json, size_t len, IPSC_CONFIG_S *config,
                            IPSC_LOGIN_S *login, std::string *error);
// The secrets text into the records; the same contract.
uint32_t IPSC_Profile_ParseSecrets(const char *text, size_t len, IPSC_CONFIG_S *config,
                                   IPSC_LOGIN_S *login, std::string *error);
// Reads a profile file (at most 64 KiB).
uint32_t IPSC_Profile_LoadFile(const char *path, IPSC_CONFIG_S *config, IPSC_LOGIN_S *login,
                               std::string *error);
// Reads the secrets from path, which must be a regular file of this user
// with no group or other permission bits, or from standard input for "-".
uint32_t IPSC_Profile_LoadSecrets(const char *path, IPSC_CONFIG_S *config, IPSC_LOGIN_S *login,
                                  std::string *error);

inline constexpr size_t IPSC_PROFILE_MAX_BYTES = 64 * 1024;
inline constexpr size_t IPSC_SECRETS_MAX_BYTES = 4 * 1024;
