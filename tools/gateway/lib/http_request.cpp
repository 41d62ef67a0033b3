/*
 * Parses a buffered HTTP request and picks fields out of it. parse_http_request finds the end of
 * the head, checks the request line and headers, then takes Content-Length bytes as the body. It
 * keeps no state between calls, so after an incomplete result the caller passes the same bytes
 * again with more added. Percent escapes are decoded only by percent_decode, which parse_form runs
 * on names and values; target, path, query and cookie values stay as sent.
 */
#include "tools/gateway/lib/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/bytes/byte_io.h"

namespace pelk::gw {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Narrower than an HTTP token: only letters, digits, '-' and '_' pass, so a header name with a
// dot, or with a space before its colon, is rejected.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

// A request line or header must not carry bytes that could split or hide a
// line: control characters other than tab.
bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

bool parse_request_line(std::string_view line, HttpRequest &out, std::string &error) {
    // The first and last space bound the target: in "GET /a?x=1 HTTP/1.1" they are at 3 and 10,
    // which leaves the six characters between them. Any further space ends up inside the target
    // and is refused below; with a single space both searches find the same one.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        error = "bad request line";
        return false;
    }
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    out.version = std::string(line.substr(sp2 + 1));
    if (!is_token(out.method) || out.target.empty() || out.target.front() != '/' ||
        out.target.find(' ') != std::string::npos) {
        error = "bad request line";
        return false;
    }
    if (out.version != "HTTP/1.1" && out.version != "HTTP/1.0") {
        error = "bad protocol version";
        return false;
    }
    size_t q = out.target.find('?');
    out.path = out.target.substr(0, q);
    out.query = q == std::string::npos ? std::string() : out.target.substr(q + 1);
    return true;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto &[k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

HttpParse parse_http_request(std::span<const uint8_t> data, HttpRequest &out, size_t &consumed,
                             std::string &error) {
    std::string_view all(reinterpret_cast<const char *>(data.data()), data.size());
    size_t end = all.find(kHeaderEnd);
    if (end == std::string_view::npos) {
        // Without this bound a head that never ends would be reported as incomplete forever.
        if (data.size() >= kMaxHttpRequest) {
            error = "header block " + std::to_string(data.size()) +
                    " >= " + std::to_string(kMaxHttpRequest);
            return HttpParse::kTooLarge;
        }
        return HttpParse::kIncomplete;
    }
    ByteReader r(data);
    std::span<const uint8_t> head_bytes;
    // The span stops before the CRLF of the last head line, and the skip puts the reader on the
    // first body byte.
    if (!r.read_span(end, head_bytes) || !r.skip(kHeaderEnd.size())) {
        error = "header block";
        return HttpParse::kMalformed;
    }
    std::string_view head(reinterpret_cast<const char *>(head_bytes.data()), head_bytes.size());
    HttpRequest req;
    size_t line_end = head.find(kCrlf);
    std::string_view line = head.substr(0, line_end);
    if (has_control(line) || !parse_request_line(line, req, error)) {
        // parse_request_line sets a text on each failure, so an empty one means has_control
        // stopped the line before it ran.
        if (error.empty()) {
            error = "control character in request line";
        }
        return HttpParse::kMalformed;
    }
    // The last line has no CRLF left in head, so npos marks it as the final one. A request line
    // without headers skips the loop. A folded continuation line fails the checks, as its leading
    // blank cannot be part of a token.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + kCrlf.size());
        line_end = head.find(kCrlf);
        line = head.substr(0, line_end);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
            has_control(line)) {
            error = "bad header line";
            return HttpParse::kMalformed;
        }
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    }
    size_t body_len = 0;
    if (auto cl = req.header("Content-Length")) {
        // For an unsigned type from_chars takes neither a sign nor leading blanks, so "-1" fails.
        // "12x" parses as 12 but leaves p short of the end, which the second check catches.
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), body_len);
        if (ec == std::errc::result_out_of_range) {
            error = "Content-Length out of range";
            return HttpParse::kTooLarge;
        }
        if (ec != std::errc() || p != cl->data() + cl->size() || cl->empty()) {
            error = "bad Content-Length";
            return HttpParse::kMalformed;
        }
    } else if (req.method == "POST") {
        error = "POST without Content-Length";
        return HttpParse::kMalformed;
    }
    // The first test keeps the sum from wrapping when body_len is close to the maximum of size_t.
    // Head and body share the limit: a 200-byte head with a body of 8000 makes 8200 and is
    // refused.
    if (body_len > kMaxHttpRequest || r.position() + body_len > kMaxHttpRequest) {
        error = "request " + std::to_string(r.position() + body_len) + " > " +
                std::to_string(kMaxHttpRequest);
        return HttpParse::kTooLarge;
    }
    std::span<const uint8_t> body;
    // req is a local until the request is complete, so out and consumed are still untouched here.
    if (!r.read_span(body_len, body)) {
        return HttpParse::kIncomplete;
    }
    req.body.assign(reinterpret_cast<const char *>(body.data()), body.size());
    // Counts head and body only; bytes of a following request stay with the caller.
    consumed = r.position();
    out = std::move(req);
    return HttpParse::kComplete;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs three characters from the '%' on: in "a%2" only two remain at i = 1.
        if (text.size() - i < 3) {
            return std::nullopt;
        }
        unsigned value = 0;
        auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // "%4g" converts the 4 without an error, and only the position of p shows that the second
        // digit is missing.
        if (ec != std::errc() || p != text.data() + i + 3) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

std::optional<FormFields> parse_form(std::string_view text, std::string &error) {
    FormFields fields;
    while (!text.empty()) {
        size_t amp = text.find('&');
        // The text is split before it is decoded, so an escaped "%26" inside a value does not end
        // the field.
        std::string_view seg = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (seg.empty()) {
            continue;
        }
        // Only the first '=' separates: "a=b=c" gives "a" and "b=c", and a segment without '=' is
        // a name with an empty value.
        size_t eq = seg.find('=');
        auto name = percent_decode(seg.substr(0, eq));
        auto value =
            percent_decode(eq == std::string_view::npos ? std::string_view() : seg.substr(eq + 1));
        if (!name || !value) {
            error = "broken percent escape in field";
            return std::nullopt;
        }
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

std::optional<std::string> form_value(const FormFields &fields, std::string_view name) {
    for (const auto &[k, v] : fields) {
        if (k == name) {
            return v;
        }
    }
    return std::nullopt;
}

std::optional<std::string> cookie_value(const HttpRequest &req, std::string_view name) {
    for (const auto &[k, v] : req.headers) {
        if (!iequals(k, "Cookie")) {
            continue;
        }
        std::string_view rest(v);
        while (!rest.empty()) {
            size_t cut = rest.find_first_of(";&");
            std::string_view item = trim(rest.substr(0, cut));
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            size_t eq = item.find('=');
            // Unlike the header name, the cookie name is compared with its case. Items without '='
            // are passed over, and the value may itself contain '='.
            if (eq != std::string_view::npos && item.substr(0, eq) == name) {
                return std::string(item.substr(eq + 1));
            }
        }
    }
    return std::nullopt;
}

}  // namespace pelk::gw
