// Every request the gateway receives, as a record tests can assert on and a
// line for people. Secret fields (passwords, SMS codes, session ids) are
// recorded as present or absent, never with their value.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pelk::gw {

struct RequestRecord {
    std::string listener;  // address:port that accepted the connection
    std::string peer;
    std::string kind;     // first_connect, login, logout, ..., link_probe, rejected
    std::string outcome;  // what the gateway did: the answer, "closed", "silent"
    std::string reason;   // why a request was rejected
    std::map<std::string, std::string> fields;

    std::string field(const std::string &name) const;
    std::string line() const;  // one line of text, control bytes escaped
    std::string json() const;  // one JSON object
};

// Field names whose values never leave the gateway.
bool is_secret_field(const std::string &name);

class RequestLog {
public:
    // Where lines go besides memory: none, text lines, or JSON lines.
    enum class Sink { kNone, kText, kJson };
    void set_sink(std::FILE *file, Sink sink);

    void add(RequestRecord record);
    std::vector<RequestRecord> snapshot() const;
    size_t size() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::vector<RequestRecord> records_;
    std::FILE *file_ = nullptr;
    Sink sink_ = Sink::kNone;
};

}  // namespace pelk::gw
