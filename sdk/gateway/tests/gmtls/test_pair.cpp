/*
 * Builds client and server contexts for tests and carries bytes between two in-memory connections,
 * with no sockets involved. pump() alternates handshake steps with transfer(), which also keeps a
 * copy of what each side sent. Those copies can be cut into records and messages, changed, and
 * joined into a stream again.
 */
#include "sdk/gateway/tests/gmtls/test_pair.h"

#include <stdexcept>

#include "platform/bytes/byte_io.h"

namespace pelk::gmtls::test {

std::shared_ptr<const Context> client_context(const Pki &pki, bool verify, const std::string &host,
                                              RandomFn random) {
    Config cfg;
    cfg.role = Role::kClient;
    cfg.verify_peer = verify;
    cfg.ca_pem = to_pem(pki.ca.get());
    cfg.host_name = host;
    cfg.random = std::move(random);
    std::string error;
    auto ctx = Context::create(cfg, error);
    // A context that cannot be made is a broken fixture, so it throws with the reason instead of
    // handing the test a null pointer.
    if (!ctx) {
        throw std::runtime_error(error);
    }
    return ctx;
}

std::shared_ptr<const Context> server_context(std::shared_ptr<Credentials> cred, RandomFn random) {
    Config cfg;
    cfg.role = Role::kServer;
    cfg.credentials = std::move(cred);
    cfg.random = std::move(random);
    std::string error;
    auto ctx = Context::create(cfg, error);
    if (!ctx) {
        throw std::runtime_error(error);
    }
    return ctx;
}

void Pair::transfer() {
    auto c = client.output();
    client_sent.insert(client_sent.end(), c.begin(), c.end());
    server.feed(c);
    client.consume_output(c.size());
    auto s = server.output();
    server_sent.insert(server_sent.end(), s.begin(), s.end());
    client.feed(s);
    server.consume_output(s.size());
}

void Pair::pump() {
    // The bound ends a handshake that never falls quiet. Results are dropped, so the caller must
    // check how both sides ended.
    for (int i = 0; i < 16; ++i) {
        (void)client.handshake();
        (void)server.handshake();
        if (client.output().empty() && server.output().empty()) {
            return;
        }
        transfer();
    }
}

std::vector<Record> split_records(std::span<const uint8_t> stream) {
    std::vector<Record> out;
    ByteReader r(stream);
    for (;;) {
        uint8_t type = 0;
        uint16_t version = 0;
        uint16_t len = 0;
        std::span<const uint8_t> frag;
        if (!r.read_u8(type) || !r.read_u16be(version) || !r.read_u16be(len) ||
            !r.read_span(len, frag)) {
            return out;
        }
        out.push_back({type, std::vector<uint8_t>(frag.begin(), frag.end())});
    }
}

std::vector<uint8_t> join_records(const std::vector<Record> &records) {
    ByteWriter w;
    for (const auto &rec : records) {
        w.u8(rec.type);
        // split_records() does not keep the version, so a rejoined stream carries kVersion
        // whatever the source had.
        w.u16be(kVersion);
        w.u16be(static_cast<uint16_t>(rec.fragment.size()));
        w.bytes(rec.fragment);
    }
    return w.take();
}

std::vector<std::vector<uint8_t>> split_messages(std::span<const uint8_t> fragment) {
    std::vector<std::vector<uint8_t>> out;
    ByteReader r(fragment);
    while (!r.empty()) {
        uint8_t type = 0;
        uint32_t len = 0;
        // The copy reads the header while r stays at its start, so read_span() takes header and
        // body together: a 10-byte body gives a 14-byte message.
        ByteReader peek = r;
        std::span<const uint8_t> whole;
        if (!peek.read_u8(type) || !peek.read_u24be(len) ||
            !r.read_span(kHandshakeHeaderLen + len, whole)) {
            break;
        }
        out.emplace_back(whole.begin(), whole.end());
    }
    return out;
}

}  // namespace pelk::gmtls::test
