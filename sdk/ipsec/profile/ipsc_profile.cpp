/*
 * Turns a JSON profile and a separate secrets text into the fields of an IPSC_CONFIG_S and an
 * IPSC_LOGIN_S. Tables pair names with byte offsets, and the parsers write through those offsets,
 * so a further text, number or secret is added as a table row. The two Load functions read their
 * input under a size limit and pass it to their parser. Both parsers check the whole input before
 * they touch the caller's records. The secret names are missing from the profile tables, so a
 * profile that carries one is refused as having an unknown field.
 */
#include "sdk/ipsec/profile/ipsc_profile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/safec/safec.h"
#include "sdk/ipsc_base/base/ipsc_log.h"

namespace {

using json = nlohmann::json;

// The offset counts from the start of IPSC_LOGIN_S when login is true, otherwise from
// IPSC_CONFIG_S; a wrong flag would write into the wrong record.
struct TextField {
    const char *name;
    size_t offset;
    size_t size;
    bool login;
};

// Carries no size: the parser copies exactly four bytes to the offset, so a row must name a 32-bit
// field.
struct NumField {
    const char *name;
    size_t offset;
};

#define CFG_TEXT(n, f)                                                 \
    TextField {                                                        \
        n, offsetof(IPSC_CONFIG_S, f), sizeof(IPSC_CONFIG_S::f), false \
    }
#define LOGIN_TEXT(n, f)                                            \
    TextField {                                                     \
        n, offsetof(IPSC_LOGIN_S, f), sizeof(IPSC_LOGIN_S::f), true \
    }
#define CFG_NUM(n, f)                 \
    NumField {                        \
        n, offsetof(IPSC_CONFIG_S, f) \
    }

const TextField kTexts[] = {
    CFG_TEXT("lns_address", szLnsAddr),
    CFG_TEXT("host_name", szHostName),
    CFG_TEXT("gateway_address", szGatewayAddr),
    CFG_TEXT("local_gateway_name", szLocalGatewayName),
    CFG_TEXT("remote_gateway_name", szRemoteGatewayName),
    LOGIN_TEXT("user_name", szUserName),
    LOGIN_TEXT("cert_name", szCertName),
};

const NumField kNums[] = {
    CFG_NUM("ipsec", uiIPsecSwitch),
    CFG_NUM("ike_auth_method", uiIkeAuthMethod),
    CFG_NUM("ppp_auth_choice", uiPppAuthChoice),
    CFG_NUM("tunnel_auth", uiTunnelAuthSwitch),
    CFG_NUM("disable_mode_cfg", uiDisableModeCfg),
    CFG_NUM("gateway_is_lns", uiGatewayIsLns),
    CFG_NUM("encap_mode", uiEncapMode),
    CFG_NUM("esp_alg_flag1", uiEspAlgFlag1),
    CFG_NUM("esp_alg_flag2", uiEspAlgFlag2),
    CFG_NUM("ike_hash", uiIkeHash),
    CFG_NUM("ike_cipher", uiIkeCipher),
    CFG_NUM("phase1_mode", uiPhase1Mode),
    CFG_NUM("ike_id_type", uiIkeIdType),
    CFG_NUM("dh_group", uiDhGroup),
    CFG_NUM("pfs", uiPfsSwitch),
    CFG_NUM("pfs_group", uiPfsGroup),
    CFG_NUM("ike_sa_lifetime", uiIkeSaLifetime),
    CFG_NUM("ipsec_sa_lifetime", uiIpsecSaLifetime),
};

struct SecretField {
    const char *name;
    size_t offset;
    size_t size;
    bool login;
};
// These sizes come from constants, not sizeof, so each must match its array's real length: the
// parser wipes that many bytes.
const SecretField kSecrets[] = {
    {"psk", offsetof(IPSC_CONFIG_S, szPreSharedKey), IPSC_CFG_TEXT_LEN, false},
    {"tunnel_password", offsetof(IPSC_CONFIG_S, szTunnelPassword), IPSC_CFG_TEXT_LEN, false},
    {"password", offsetof(IPSC_LOGIN_S, szPassword), IPSC_LOGIN_PASSWORD_LEN, true},
};

// Returns 1 so that callers can refuse in a single return statement. The reason is logged even
// when error is null, so it must not contain a secret's value.
uint32_t refuse(std::string *error, const std::string &why) {
    if (error != nullptr) {
        *error = why;
    }
    DDM_LOG(kIpsc, kError, "[%lu][Load profile failed][reason:%s]", why.c_str());
    return 1;
}

// A field of size bytes takes at most size - 1 characters: with size 4, "abc" fits and "abcd" is
// refused. The zero fill before the copy supplies the terminator and removes the rest of an older,
// longer text.
bool put_text(const json &v, char *field, size_t size) {
    if (!v.is_string()) {
        return false;
    }
    const std::string &s = v.get_ref<const std::string &>();
    // Cut texts would name another host or identity: refused, not cut.
    if (s.size() >= size || std::memchr(s.data(), '\0', s.size()) != nullptr) {
        return false;
    }
    std::memset(field, 0, size);
    std::memcpy(field, s.data(), s.size());
    return true;
}

// May leave earlier routes written when a later one is bad, so cfg must be a copy that the caller
// drops on failure. An empty array is valid and sets the count to 0.
bool put_routes(const json &v, IPSC_CONFIG_S &cfg) {
    if (!v.is_array() || v.size() > IPSC_CFG_MAX_ROUTES) {
        return false;
    }
    uint32_t n = 0;
    for (const json &r : v) {
        if (!r.is_object() || r.size() != 2 || !r.contains("address") || !r.contains("mask") ||
            !r["address"].is_string() || !r["mask"].is_string()) {
            return false;
        }
        uint32_t addr = 0;
        uint32_t mask = 0;
        if (VOS_StrToIpAddr(r["address"].get_ref<const std::string &>().c_str(), &addr) != 0 ||
            VOS_StrToIpAddr(r["mask"].get_ref<const std::string &>().c_str(), &mask) != 0) {
            return false;
        }
        cfg.astRoute[n++] = IPSC_CFG_ROUTE_S{addr, mask};
    }
    cfg.uiRouteNum = n;
    return true;
}

// Reads a whole file of at most max bytes into out (its size stays max + 1,
// so that a wipe covers every byte read); the length read goes to *len.
bool read_all(int fd, size_t max, std::vector<char> &out, size_t *len) {
    out.assign(max + 1, 0);
    size_t at = 0;
    for (;;) {
        // Room for one byte beyond max makes excess visible: a file of max bytes ends with read
        // returning 0, while a longer one brings at to max + 1 and fails before the remaining room
        // becomes 0.
        ssize_t n = read(fd, out.data() + at, out.size() - at);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        at += static_cast<size_t>(n);
        if (at > max) {
            return false;
        }
    }
    *len = at;
    return true;
}

// A plain memset just before the buffer is released could be optimised away; OPENSSL_cleanse is
// not. It covers size(), so the buffer must not be shrunk to the length read beforehand.
void wipe(std::vector<char> &buf) {
    if (!buf.empty()) {
        OPENSSL_cleanse(buf.data(), buf.size());
    }
    buf.clear();
}

}  // namespace

uint32_t IPSC_Profile_Parse(const char *text, size_t len, IPSC_CONFIG_S *config,
                            IPSC_LOGIN_S *login, std::string *error) {
    if (text == nullptr || config == nullptr || login == nullptr) {
        return refuse(error, "invalid parameter");
    }
    if (len > IPSC_PROFILE_MAX_BYTES) {
        return refuse(error, "profile too large");
    }
    // The last argument turns exceptions off: broken JSON yields a discarded value, tested next.
    json doc = json::parse(text, text + len, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return refuse(error, "profile is not a JSON object");
    }
    // Filled into copies: a refusal leaves the records as they were.
    IPSC_CONFIG_S cfg = *config;
    // Fields absent from the profile keep the value that the caller's record already had.
    IPSC_LOGIN_S log = *login;
    for (const auto &[key, value] : doc.items()) {
        bool known = false;
        bool ok = false;
        for (const TextField &f : kTexts) {
            if (key == f.name) {
                known = true;
                char *base =
                    f.login ? reinterpret_cast<char *>(&log) : reinterpret_cast<char *>(&cfg);
                ok = put_text(value, base + f.offset, f.size);
            }
        }
        for (const NumField &f : kNums) {
            if (key == f.name) {
                known = true;
                // Negative numbers, fractions and quoted numbers are not unsigned, and 4294967296
                // is one too large for the field.
                ok = value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX;
                if (ok) {
                    uint32_t v = static_cast<uint32_t>(value.get<uint64_t>());
                    std::memcpy(reinterpret_cast<char *>(&cfg) + f.offset, &v, sizeof(v));
                }
            }
        }
        if (key == "routes") {
            known = true;
            ok = put_routes(value, cfg);
        }
        if (!known) {
            return refuse(error, "unknown field \"" + key + "\"");
        }
        if (!ok) {
            return refuse(error, "bad value for \"" + key + "\"");
        }
    }
    *config = cfg;
    *login = log;
    OPENSSL_cleanse(&cfg, sizeof(cfg));
    OPENSSL_cleanse(&log, sizeof(log));
    return 0;
}

uint32_t IPSC_Profile_ParseSecrets(const char *text, size_t len, IPSC_CONFIG_S *config,
                                   IPSC_LOGIN_S *login, std::string *error) {
    if (text == nullptr || config == nullptr || login == nullptr) {
        return refuse(error, "invalid parameter");
    }
    // Points into text instead of copying, so there is no further copy of a secret to wipe; text
    // must stay unchanged until the second loop ends.
    struct Pending {
        const SecretField *f;
        const char *value;
        size_t len;
    };
    std::vector<Pending> pending;
    size_t at = 0;
    size_t line_no = 0;
    while (at < len) {
        const char *line = text + at;
        const char *nl = static_cast<const char *>(std::memchr(line, '\n', len - at));
        size_t n = nl != nullptr ? static_cast<size_t>(nl - line) : len - at;
        at += n + (nl != nullptr ? 1 : 0);
        line_no++;
        if (n > 0 && line[n - 1] == '\r') {
            n--;
        }
        if (n == 0 || line[0] == '#') {
            continue;
        }
        // The first '=' splits the line, so a value may contain more: "psk=a=b" has n = 7, a key
        // of 3 and vlen = 7 - 3 - 1 = 3, giving "a=b". Spaces on either side are kept.
        const char *eq = static_cast<const char *>(std::memchr(line, '=', n));
        if (eq == nullptr) {
            return refuse(error, "secrets line " + std::to_string(line_no) + " has no '='");
        }
        std::string key(line, static_cast<size_t>(eq - line));
        const char *value = eq + 1;
        size_t vlen = n - key.size() - 1;
        const SecretField *found = nullptr;
        for (const SecretField &f : kSecrets) {
            if (key == f.name) {
                found = &f;
            }
        }
        if (found == nullptr) {
            return refuse(error, "unknown secret \"" + key + "\"");
        }
        if (vlen >= found->size || std::memchr(value, '\0', vlen) != nullptr) {
            return refuse(error, "secret \"" + key + "\" too long");
        }
        pending.push_back(Pending{found, value, vlen});
    }
    // Runs after every line has passed, so a refusal changes nothing. A name given twice is
    // written twice in text order, and the last value wins.
    for (const Pending &p : pending) {
        char *base =
            p.f->login ? reinterpret_cast<char *>(login) : reinterpret_cast<char *>(config);
        // Clearing the whole field removes the rest of a longer old secret and supplies the
        // terminating zero that the copy does not add.
        OPENSSL_cleanse(base + p.f->offset, p.f->size);
        std::memcpy(base + p.f->offset, p.value, p.len);
    }
    return 0;
}

uint32_t IPSC_Profile_LoadFile(const char *path, IPSC_CONFIG_S *config, IPSC_LOGIN_S *login,
                               std::string *error) {
    if (path == nullptr) {
        return refuse(error, "invalid parameter");
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return refuse(error, std::string("cannot open profile ") + path);
    }
    std::vector<char> buf;
    size_t len = 0;
    bool ok = read_all(fd, IPSC_PROFILE_MAX_BYTES, buf, &len);
    close(fd);
    if (!ok) {
        return refuse(error, "profile unreadable or too large");
    }
    return IPSC_Profile_Parse(buf.data(), len, config, login, error);
}

uint32_t IPSC_Profile_LoadSecrets(const char *path, IPSC_CONFIG_S *config, IPSC_LOGIN_S *login,
                                  std::string *error) {
    if (path == nullptr) {
        return refuse(error, "invalid parameter");
    }
    bool from_stdin = std::strcmp(path, "-") == 0;
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return refuse(error, std::string("cannot open secrets ") + path);
    }
    if (!from_stdin) {
        struct stat st {};
        // The checks use the open descriptor, so they apply to the very file that is read, even if
        // the path is replaced meanwhile. Mode 0600 or 0400 passes, 0640 fails.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            close(fd);
            return refuse(error, "secrets file must be a regular file of this user, mode 0600");
        }
    }
    std::vector<char> buf;
    size_t len = 0;
    bool ok = read_all(fd, IPSC_SECRETS_MAX_BYTES, buf, &len);
    if (!from_stdin) {
        close(fd);
    }
    uint32_t rc = ok ? IPSC_Profile_ParseSecrets(buf.data(), len, config, login, error)
                     : refuse(error, "secrets unreadable or too large");
    // Needed after a failed read too, since buf may hold part of the secrets, and not before
    // parsing ends, because the pending entries point into it.
    wipe(buf);
    return rc;
}
