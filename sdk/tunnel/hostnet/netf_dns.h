// DNS servers of a host network service: set, clear and restore them, and
// flush the host's DNS caches. Log module 14 (DDM_MOD_VNIC); every change
// runs inside the privilege bracket.
//
// On Linux a service is a network interface. Two backends carry the
// changes: with systemd-resolved running, resolvectl sets the interface's
// servers ("dns", "flush-caches", "revert"); otherwise the resolver file
// /etc/resolv.conf is managed: its original is kept (in memory and in a
// backup file, so that a process that ends without restoring leaves the way
// back) and written back byte for byte by the restore.
//
// The first change to a service remembers it (and the backend keeps what it
// needs to undo the change); NETF_RestoreDNS undoes it. While one service
// is remembered, changes to another are refused.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t NETF_SERVICE_NAME_SIZE = 128;
inline constexpr size_t NETF_DNS_BACKUP_NUM = 256;
// Longest DNS command line the layer builds and logs.
inline constexpr size_t NETF_DNS_CMD_MAX = 2048;

inline constexpr char NETF_RESOLV_CONF_PATH[] = "/etc/resolv.conf";
inline constexpr char NETF_RESOLV_BACKUP_PATH[] = "/run/pelk-hostnet/resolv.conf.orig";
inline constexpr char NETF_RESOLVECTL_PATH[] = "/usr/bin/resolvectl";
// Present while systemd-resolved answers on the bus.
inline constexpr char NETF_RESOLVED_SOCKET_PATH[] = "/run/systemd/resolve/io.systemd.Resolve";
// The first line of a resolver file this layer wrote.
inline constexpr char NETF_RESOLV_MARKER[] =
    "# Written by the VPN client while its tunnel is up; the original comes back when it ends.\n";

// The service whose servers were changed (empty: nothing to restore), and
// the servers it had as a list (kept zero: the backend holds the original).
extern char g_acNetWorkService[NETF_SERVICE_NAME_SIZE];
extern uint32_t g_ClientDnsList[NETF_DNS_BACKUP_NUM];

// Clears the service's servers. 1 for a NULL or invalid name, a service
// other than the remembered one, or a refused change.
uint32_t NETF_EmptyDNS(const char *service);
// Flushes the host's DNS caches (resolved's; the resolver file has none).
uint32_t NETF_FlushDNS();
// Sets the service's servers: the further list first, up to its count or
// its first 0, then the main list without its 0 entries. 1 for a NULL name
// or list, an invalid name, a command past NETF_DNS_CMD_MAX characters, a
// service other than the remembered one, or a refused change.
uint32_t NETF_AddDNS(const char *service, const uint32_t *servers, uint32_t count,
                     const uint32_t *further, uint32_t further_count);
// Puts the remembered service's servers back; 0 when nothing is remembered.
// On failure the service stays remembered, so a later restore tries again.
uint32_t NETF_RestoreDNS();

enum class NetfDnsBackend { Auto, Resolved, ResolvConf };
// Chooses the backend; Auto (the default) takes resolvectl when
// systemd-resolved runs. Refused (1) while a service is remembered.
uint32_t NETF_Dns_UseBackend(NetfDnsBackend backend);
// Where the resolver-file backend keeps the original; refused (1) for a
// path that is not absolute or while a service is remembered.
uint32_t NETF_Dns_SetBackupPath(const char *path);
