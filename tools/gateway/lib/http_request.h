// HTTP/1.1 requests as the client sends them to the gateway: a request line,
// header lines, and for a POST a body of Content-Length bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk::gw {

// Largest request the gateway accepts. The client builds every request into a
// 1024-byte buffer; the rest is slack for other clients.
inline constexpr size_t kMaxHttpRequest = 8192;

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

enum class HttpParse { kIncomplete, kComplete, kMalformed, kTooLarge };

// Parses the bytes received so far. kComplete fills `out` and `consumed`;
// kMalformed and kTooLarge set `error`.
HttpParse parse_http_request(std::span<const uint8_t> data, HttpRequest &out, size_t &consumed,
                             std::string &error);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes one value; nullopt for a broken escape. '+' stays '+':
// the client escapes every byte outside the unreserved set, a '+' included.
std::optional<std::string> percent_decode(std::string_view text);

// Splits "a=1&b=2&" into decoded pairs; empty segments are skipped.
std::optional<FormFields> parse_form(std::string_view text, std::string &error);

// The value of the first field of that name, or nullopt.
std::optional<std::string> form_value(const FormFields &fields, std::string_view name);

// The value of a cookie named `name` in the Cookie headers. The client joins
// cookies with ";" or "&", so both end a value.
std::optional<std::string> cookie_value(const HttpRequest &req, std::string_view name);

}  // namespace pelk::gw
