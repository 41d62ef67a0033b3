// The two ways DNS changes reach a Linux host (see netf_dns.h). Each change
// is logged by the runner with the command line given as `text`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelk::hostnet {

class DnsBackend {
public:
    virtual ~DnsBackend() = default;
    // Keeps what the restore of this service needs.
    virtual bool save(const char *service, std::string &why) = 0;
    // The service's servers become `servers` (network order); none clears them.
    virtual bool set(const char *text, const char *service, const std::vector<uint32_t> &servers,
                     std::string &why) = 0;
    virtual bool flush(const char *text, std::string &why) = 0;
    virtual bool restore(const char *text, const char *service, std::string &why) = 0;
};

DnsBackend &resolved_backend();
// backup_path: where the original resolver file is kept.
DnsBackend &resolv_conf_backend(const std::string &backup_path);
// true when systemd-resolved runs and resolvectl is there.
bool resolved_running();

}  // namespace pelk::hostnet
