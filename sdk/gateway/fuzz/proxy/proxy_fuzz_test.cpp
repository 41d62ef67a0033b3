// The proxy fuzz entries in the normal suite: seeds are the proxy replies
// the proxy tests script, and every corpus file runs whole, cut and with
// bits flipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fuzz/kit/fuzz_kit.h"
#include "sdk/gateway/fuzz/proxy/proxy_fuzz.h"

namespace {

using pelk::fuzz::Seed;
using pelk::fuzz::text_bytes;

// Seeds both HTTP corpora: the status reader uses its first line, the header reader its
// Proxy-Authenticate line.
const std::string kChallenge =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";

// Joins reply parts into one input; a is taken by value, so the named parts can be used again.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ProxyFuzz, SeedsAreTheScriptedReplies) {
    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "proxy_http_status_fuzzer",
        {{"established", text_bytes("HTTP/1.1 200 Connection established\r\n\r\n")},
         {"challenge", text_bytes(kChallenge)},
         {"spaces-before-code", text_bytes("HTTP/1.0    403   Forbidden\r\n\r\n")}});
    // The last seed breaks lines with a lone line feed, writes header names in odd case and leaves
    // no space after a colon.
    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "proxy_http_header_fuzzer",
        {{"basic", text_bytes(kChallenge)},
         {"ntlm-then-basic",
          text_bytes("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\n"
                     "Proxy-Authenticate: Basic realm=x\r\nProxy-Connection: close\r\n\r\n")},
         {"bare-line-feeds",
          text_bytes("HTTP/1.1 407 x\nproxy-authenticate:basic\nPROXY-CONNECTION: Close\n")}});

    const std::vector<uint8_t> bound = {5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39};
    // A method reply of 5, 0 needs no authentication, so bound follows at once. 5, 2 asks for user
    // and password, and 1, 0 accepts them where 1, 1 refuses.
    pelk::fuzz::check_seeds(PELK_FUZZ_CORPUS, "proxy_socks5_reply_fuzzer",
                            {{"no-authentication", std::vector<uint8_t>{5, 0} + bound},
                             {"user-and-password", std::vector<uint8_t>{5, 2, 1, 0} + bound},
                             {"refused-no-method", {5, 0xFF}},
                             {"refused-authentication", {5, 2, 1, 1}}});

    // data[0]: sender (bit 0) and receive room (the rest); then the datagram.
    const std::vector<uint8_t> header = {0, 0, 0, 1, 198, 18, 0, 7, 0x01, 0xBB};
    const std::vector<uint8_t> payload = text_bytes("tunnel frame");
    // 64 << 1 is 128: bit 0 clear for the relay, room 64, enough for the 12-byte payload. 4 << 1
    // leaves room for "tunn" only, and the added 1 turns the sender into the stranger. The last
    // seed has a fragment number of 1 in its third datagram byte.
    pelk::fuzz::check_seeds(
        PELK_FUZZ_CORPUS, "proxy_socks5_datagram_fuzzer",
        {{"from-relay", std::vector<uint8_t>{64 << 1} + header + payload},
         {"cut-to-room", std::vector<uint8_t>{4 << 1} + header + payload},
         {"refused-from-stranger", std::vector<uint8_t>{(64 << 1) | 1} + header + payload},
         {"refused-fragment", std::vector<uint8_t>{64 << 1, 0, 0, 1, 1, 198, 18, 0, 7, 1, 0xBB}}});
}

TEST(ProxyFuzz, HttpStatusMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "proxy_http_status_fuzzer",
                              &proxy_fuzz::http_status);
}

// http_header returns 1 for whatever it is given, so only its checks or a crash can show a fault
// here.
TEST(ProxyFuzz, HttpHeaderMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "proxy_http_header_fuzzer",
                              &proxy_fuzz::http_header);
}

TEST(ProxyFuzz, Socks5ReplyMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "proxy_socks5_reply_fuzzer",
                              &proxy_fuzz::socks5_reply);
}

// A flipped bit in the first byte changes the sender or the room, not the datagram: 128 becomes
// 129, the same bytes from the stranger.
TEST(ProxyFuzz, Socks5DatagramMutationsEndCleanly) {
    pelk::fuzz::run_mutations(PELK_FUZZ_CORPUS, "proxy_socks5_datagram_fuzzer",
                              &proxy_fuzz::socks5_datagram);
}

}  // namespace
