#include "sdk/tunnel/hostnet/netf_dns.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "sdk/tunnel/hostnet/cauz_runner.h"
#include "sdk/tunnel/hostnet/hostnet_names.h"
#include "sdk/tunnel/hostnet/netf_dns_backend.h"

char g_acNetWorkService[NETF_SERVICE_NAME_SIZE] = {};
uint32_t g_ClientDnsList[NETF_DNS_BACKUP_NUM] = {};

namespace {

using pelk::hostnet::DnsBackend;

NetfDnsBackend g_choice = NetfDnsBackend::Auto;
std::string g_backup_path = NETF_RESOLV_BACKUP_PATH;

// The backend that holds the remembered service's original: changes and
// the restore keep going to it even if the host's resolver changes meanwhile.
DnsBackend *g_active = nullptr;

DnsBackend &backend() {
    if (g_active != nullptr) {
        return *g_active;
    }
    const bool resolved = g_choice == NetfDnsBackend::Resolved ||
                          (g_choice == NetfDnsBackend::Auto && pelk::hostnet::resolved_running());
    return resolved ? pelk::hostnet::resolved_backend()
                    : pelk::hostnet::resolv_conf_backend(g_backup_path);
}

bool remembered() {
    return g_acNetWorkService[0] != '\0';
}

// The first change to a service remembers it, after the backend has kept
// what the restore needs; a change that could not be undone is not made.
bool remember(const char *service, const char *what) {
    if (remembered()) {
        if (std::strncmp(g_acNetWorkService, service, sizeof g_acNetWorkService) == 0) {
            return true;
        }
        DDM_LOG(kVnic, kError,
                "[%lu][%s failed][reason:the servers of %s are held for their restore]", what,
                g_acNetWorkService);
        return false;
    }
    std::string why;
    DnsBackend &chosen = backend();
    if (!chosen.save(service, why)) {
        DDM_LOG(kVnic, kError, "[%lu][%s failed][reason:cannot keep the servers to restore: %s]",
                what, why.c_str());
        return false;
    }
    std::memset(g_acNetWorkService, 0, sizeof g_acNetWorkService);
    std::memcpy(g_acNetWorkService, service, strnlen(service, sizeof g_acNetWorkService - 1));
    g_active = &chosen;
    return true;
}

void append_address(std::string &cmd, uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    (void)inet_ntop(AF_INET, &address, text, sizeof text);
    cmd += ' ';
    cmd += text;
}

bool change_failed(const char *what, const std::string &why) {
    DDM_LOG(kVnic, kError, "[%lu][%s failed][reason:%s]", what, why.c_str());
    return false;
}

}  // namespace

uint32_t NETF_EmptyDNS(const char *service) {
    if (service == nullptr) {
        return 1;
    }
    if (!HOSTNET_Name_Check(DDM_MOD_VNIC, "Empty dns", service)) {
        return 1;
    }
    DDM_LOG(kVnic, kDebug, "[%lu][Empty dns][begin]");
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "networksetup -setdnsservers \"%s\" empty", service);
    bool ok;
    {
        const CauzBracket bracket;
        std::string why;
        ok = remember(service, "Empty dns") &&
             (backend().set(cmd, service, {}, why) || change_failed("Empty dns", why));
    }
    DDM_LOG(kVnic, kDebug, "[%lu][Empty dns][end]");
    return ok ? 0 : 1;
}

uint32_t NETF_FlushDNS() {
    DDM_LOG(kVnic, kDebug, "[%lu][Flush dns][begin]");
    bool ok;
    {
        const CauzBracket bracket;
        std::string why;
        ok = backend().flush("dscacheutil -flushcache", why) || change_failed("Flush dns", why);
    }
    DDM_LOG(kVnic, kDebug, "[%lu][Flush dns][end]");
    return ok ? 0 : 1;
}

uint32_t NETF_AddDNS(const char *service, const uint32_t *servers, uint32_t count,
                     const uint32_t *further, uint32_t further_count) {
    if (service == nullptr || servers == nullptr) {
        return 1;
    }
    DDM_LOG(kVnic, kDebug, "[%lu][Add dns][begin]");
    if (!HOSTNET_Name_Check(DDM_MOD_VNIC, "Add dns", service)) {
        return 1;
    }
    std::string cmd = "networksetup -setdnsservers \"" + std::string(service) + "\"";
    std::vector<uint32_t> list;
    for (uint32_t i = 0; further != nullptr && i < further_count && further[i] != 0; ++i) {
        DDM_LOG(kVnic, kDebug, "[%lu][dns cmd][extern is %08x]", further[i]);
        append_address(cmd, further[i]);
        list.push_back(further[i]);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (servers[i] != 0) {
            append_address(cmd, servers[i]);
            list.push_back(servers[i]);
        }
    }
    if (cmd.size() > NETF_DNS_CMD_MAX) {
        DDM_LOG(kVnic, kError,
                "[%lu][Add dns failed][reason:%zu servers make a command past %zu characters]",
                list.size(), NETF_DNS_CMD_MAX);
        return 1;
    }
    const CauzBracket bracket;
    std::string why;
    const bool ok =
        remember(service, "Add dns") &&
        (backend().set(cmd.c_str(), service, list, why) || change_failed("Add dns", why));
    return ok ? 0 : 1;
}

uint32_t NETF_RestoreDNS() {
    if (!remembered()) {
        return 0;
    }
    std::string cmd = "networksetup -setdnsservers \"" + std::string(g_acNetWorkService) + "\"";
    for (uint32_t s : g_ClientDnsList) {
        if (s != 0) {
            append_address(cmd, s);
        }
    }
    bool ok;
    {
        const CauzBracket bracket;
        std::string why;
        ok = backend().restore(cmd.c_str(), g_acNetWorkService, why) ||
             change_failed("dns restore", why);
        if (ok) {
            (void)backend().flush("dscacheutil -flushcache", why);
        }
    }
    if (!ok) {
        DDM_LOG(kVnic, kError, "[%lu][dns restore failed][reason:add dns failed]");
        return 1;
    }
    std::memset(g_ClientDnsList, 0, sizeof g_ClientDnsList);
    std::memset(g_acNetWorkService, 0, sizeof g_acNetWorkService);
    g_active = nullptr;
    DDM_LOG(kVnic, kInfo, "[%lu][dns restore][finish]");
    return 0;
}

uint32_t NETF_Dns_UseBackend(NetfDnsBackend choice) {
    if (remembered()) {
        return 1;
    }
    g_choice = choice;
    return 0;
}

uint32_t NETF_Dns_SetBackupPath(const char *path) {
    if (path == nullptr || path[0] != '/' || remembered()) {
        return 1;
    }
    g_backup_path = path;
    return 0;
}
