// Sizes and limits of the proxy clients.
#pragma once

#include <cstddef>
#include <cstdint>

// HTTP CONNECT: request and reply text, plus the terminator.
inline constexpr uint32_t NETC_HTTP_BUF_SIZE = 8192;
// "user:password" before encoding (255 + 1 + 255 characters) and its Base64
// text with terminator: 4 * ceil(511 / 3) + 1.
inline constexpr uint32_t NETC_HTTP_CRED_TEXT_SIZE = 511;
inline constexpr uint32_t NETC_HTTP_CRED_B64_SIZE = 685;
// Challenge value kept from a Proxy-Authenticate header, terminator included.
inline constexpr uint32_t NETC_HTTP_CHALLENGE_SIZE = 1024;
// Status codes are three digits (RFC 9110 section 15).
inline constexpr uint32_t NETC_HTTP_STATUS_MAX_DIGITS = 3;

inline constexpr uint32_t NETC_HTTP_STATUS_OK = 200;
inline constexpr uint32_t NETC_HTTP_STATUS_UNAUTHORIZED = 401;
inline constexpr uint32_t NETC_HTTP_STATUS_PROXY_AUTH = 407;

// Method bits of a reply.
inline constexpr uint32_t NETC_HTTP_AUTH_BASIC = 0x1;
inline constexpr uint32_t NETC_HTTP_AUTH_NTLM = 0x10;

// SOCKS5 (RFC 1928) and its user name and password method (RFC 1929).
inline constexpr uint8_t SOCKS5_VERSION = 5;
inline constexpr uint8_t SOCKS5_AUTH_VERSION = 1;
inline constexpr uint8_t SOCKS5_METHOD_NONE = 0;
inline constexpr uint8_t SOCKS5_METHOD_USERPASS = 2;
inline constexpr uint8_t SOCKS5_METHOD_REFUSED = 0xFF;
inline constexpr uint8_t SOCKS5_CMD_CONNECT = 1;
inline constexpr uint8_t SOCKS5_CMD_UDP_ASSOCIATE = 3;
inline constexpr uint8_t SOCKS5_ATYP_IPV4 = 1;
inline constexpr size_t SOCKS5_GREETING_SIZE = 4;
inline constexpr size_t SOCKS5_METHOD_REPLY_SIZE = 2;
inline constexpr size_t SOCKS5_AUTH_REPLY_SIZE = 2;
inline constexpr size_t SOCKS5_COMMAND_SIZE = 10;
inline constexpr size_t SOCKS5_COMMAND_REPLY_SIZE = 10;
inline constexpr size_t SOCKS5_UDP_HEADER_SIZE = 10;
// RFC 1929: user name and password are each 1 to 255 bytes.
inline constexpr size_t SOCKS5_CRED_MAX = 255;
// Work buffer of one relayed datagram.
inline constexpr size_t SOCKS5_UDP_BUF_SIZE = 16384;
// Largest payload that fits one IPv4 UDP datagram after the relay header.
inline constexpr size_t SOCKS5_UDP_PAYLOAD_MAX = 65507 - SOCKS5_UDP_HEADER_SIZE;
