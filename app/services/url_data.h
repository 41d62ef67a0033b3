// The data an http or https URL names, read synchronously with a bound on
// time and size: one HTTP/1.0 GET (so the answer is never chunked), the
// server's certificate checked against the system's trusted roots and the
// URL's host. Only a 200 answer whose body arrived whole counts; redirects
// are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pelk::app {

struct UrlReadLimits {
    // The largest body taken; a larger one fails the read.
    size_t max_body;
    // The whole read (look-up, connect, handshake, request and answer).
    std::chrono::milliseconds time;
};

// The header block of an answer is small; a larger one is no answer of ours.
inline constexpr size_t kMaxHttpHead = 16 * 1024;

// The body of the URL's answer; nullopt when the URL is no http(s) URL,
// the server cannot be reached or verified, the answer is not 200, is cut
// short, is larger than limits.max_body, or the time ran out.
std::optional<std::vector<uint8_t>> readHttpUrl(std::string_view url, const UrlReadLimits &limits);

// How an answer's bytes read so far stand.
struct HttpAnswer {
    enum class State {
        kIncomplete,  // more bytes are needed
        kDone,        // a whole 200 answer: body holds it
        kFailed,      // not a 200 answer, malformed, or over the bound
    };
    State state = State::kIncomplete;
    std::vector<uint8_t> body;
};

// Reads an HTTP/1.x answer: status line, header lines, then the body, which
// Content-Length delimits or, without one, the end of the connection
// (at_end: the peer closed in good order). A chunked answer fails.
HttpAnswer parseHttpAnswer(std::span<const uint8_t> bytes, bool at_end, size_t max_body);

}  // namespace pelk::app
