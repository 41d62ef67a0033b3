// The proxy of every gateway connection (client option 1), as the adapter
// stores it and a connection copies it.
#pragma once

#include <cstddef>
#include <cstdint>

// Proxy types; bit 0x10 marks HTTP CONNECT, bit 0x100 SOCKS5.
enum : uint16_t {
    NETC_PROXY_NONE = 0,
    NETC_PROXY_HTTP = 16,
    NETC_PROXY_HTTP_CONNECT = 17,
    NETC_PROXY_SOCKS5 = 256,
    NETC_PROXY_SOCKS5_UDP = 257,
};
inline constexpr uint16_t NETC_PROXY_HTTP_BIT = 0x10;
inline constexpr uint16_t NETC_PROXY_SOCKS5_BIT = 0x100;

inline constexpr size_t PROXY_HOST_SIZE = 128;
inline constexpr size_t PROXY_USER_SIZE = 256;
inline constexpr size_t PROXY_PASSWORD_SIZE = 256;
// Whole record as the adapter stores it in client option 1, reserved tail included.
inline constexpr size_t PROXY_INFO_SIZE = 784;

struct ProxyInfo {
    // Resolved proxy IPv4 address, host byte order, zero-extended; zero when
    // stored and filled by the proxy step in the connection's own copy.
    uint64_t ullProxyAddr;
    uint16_t usPort;  // host byte order
    uint16_t usType;  // NETC_PROXY_*
    char szHost[PROXY_HOST_SIZE];
    char szUser[PROXY_USER_SIZE];
    char szPassword[PROXY_PASSWORD_SIZE];
    uint8_t aucReserved[PROXY_INFO_SIZE - 8 - 2 - 2 - PROXY_HOST_SIZE - PROXY_USER_SIZE -
                        PROXY_PASSWORD_SIZE];
};
static_assert(sizeof(ProxyInfo) == PROXY_INFO_SIZE);
