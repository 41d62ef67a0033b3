// A client and a server connection joined in memory, and helpers to take a
// byte stream apart into records and handshake messages and put it back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sdk/gateway/gmtls/gmtls_connection.h"
#include "sdk/gateway/tests/gmtls/test_pki.h"

namespace pelk::gmtls::test {

std::shared_ptr<const Context> client_context(const Pki &pki, bool verify = true,
                                              const std::string &host = "gw.test",
                                              RandomFn random = {});
std::shared_ptr<const Context> server_context(std::shared_ptr<Credentials> cred,
                                              RandomFn random = {});

struct Pair {
    Pair(std::shared_ptr<const Context> c, std::shared_ptr<const Context> s)
        : client(std::move(c)), server(std::move(s)) {}
    Connection client;
    Connection server;
    // Bytes each side sent, in order.
    std::vector<uint8_t> client_sent, server_sent;
    // Runs both handshakes, moving bytes until neither side has more to say.
    void pump();
    // Moves whatever each side has queued to the other.
    void transfer();
};

struct Record {
    uint8_t type;
    std::vector<uint8_t> fragment;
};
// Splits a stream of whole records; trailing partial bytes are dropped.
std::vector<Record> split_records(std::span<const uint8_t> stream);
std::vector<uint8_t> join_records(const std::vector<Record> &records);

// Handshake messages (header included) of plain handshake records.
std::vector<std::vector<uint8_t>> split_messages(std::span<const uint8_t> fragment);

}  // namespace pelk::gmtls::test
