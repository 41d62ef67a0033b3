// RAND_METHOD is deprecated, but it is the one way to make OpenSSL's own
// randomness (the SM2 signature and encryption nonces) repeatable.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sdk/gateway/tests/gmtls/gmtls_fuzz_entry.h"

#include <openssl/rand.h>

#include <cstring>

#include "sdk/gateway/tests/gmtls/test_pair.h"

namespace pelk::gmtls::fuzz {

namespace {

constexpr uint32_t kClientSeed = 7;
constexpr uint32_t kServerSeed = 9;

// OpenSSL's random bytes from SM3 in counter mode, the counter set back to
// zero before every step, so a step that signs or encrypts gives the same
// bytes whenever it gets the same input.
class RepeatableRand {
public:
    RepeatableRand() {
        counter_ = 0;
        RAND_set_rand_method(&method_);
    }
    ~RepeatableRand() { RAND_set_rand_method(nullptr); }
    RepeatableRand(const RepeatableRand &) = delete;
    RepeatableRand &operator=(const RepeatableRand &) = delete;
    static void restart() { counter_ = 0; }

private:
    static int bytes(unsigned char *out, int len) {
        while (len > 0) {
            uint8_t in[8];
            std::memcpy(in, &counter_, sizeof in);
            ++counter_;
            Sm3Digest d{};
            if (!sm3(in, d)) {
                return 0;
            }
            int n = len < static_cast<int>(d.size()) ? len : static_cast<int>(d.size());
            std::memcpy(out, d.data(), static_cast<size_t>(n));
            out += n;
            len -= n;
        }
        return 1;
    }
    static int status() { return 1; }

    static inline uint64_t counter_ = 0;
    static inline RAND_METHOD method_ = {nullptr, bytes, nullptr, nullptr, bytes, status};
};

Progress step(Connection &conn) {
    RepeatableRand::restart();
    return conn.handshake();
}

const test::Pki &pki() {
    static const test::Pki p = test::make_pki();
    return p;
}

std::shared_ptr<const Context> fresh_client() {
    return test::client_context(pki(), true, "gw.test", test::seeded_random(kClientSeed));
}

std::shared_ptr<const Context> fresh_server() {
    return test::server_context(test::credentials_of(pki()), test::seeded_random(kServerSeed));
}

}  // namespace

Outcome one_input(const uint8_t *data, size_t size) {
    if (size == 0) {
        return {State::kStart, 0, 0};
    }
    const bool client = (data[0] & 1) == 0;
    auto ctx = client ? fresh_client() : fresh_server();
    RepeatableRand rand;
    Connection conn(ctx);
    (void)step(conn);
    conn.consume_output(conn.output().size());
    // Feed in two pieces so that records split across reads are exercised.
    std::span<const uint8_t> rest(data + 1, size - 1);
    const size_t half = rest.size() / 2;
    for (auto piece : {rest.first(half), rest.subspan(half)}) {
        conn.feed(piece);
        (void)step(conn);
        if (conn.established()) {
            uint8_t buf[256];
            size_t n = 0;
            while (conn.read(buf, n) == Progress::kDone && n > 0) {
            }
        }
    }
    return {conn.state(), conn.alert_sent(), conn.alert_received()};
}

const Recorded &recorded_exchange() {
    static const Recorded rec = [] {
        auto client_ctx = fresh_client();
        auto server_ctx = fresh_server();
        RepeatableRand rand;
        test::Pair pair(client_ctx, server_ctx);
        for (int i = 0; i < 8; ++i) {
            (void)step(pair.client);
            (void)step(pair.server);
            pair.transfer();
        }
        return Recorded{pair.server_sent, pair.client_sent};
    }();
    return rec;
}

}  // namespace pelk::gmtls::fuzz
