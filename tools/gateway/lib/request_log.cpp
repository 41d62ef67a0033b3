/*
 * Turns request records into text or JSON and keeps a masked copy of each in memory. A record
 * passed to add() is masked first, then written to the sink if one is set, and last appended to
 * the list that snapshot() copies out. One mutex covers the sink settings and the list, so threads
 * may log and read at once.
 */
#include "tools/gateway/lib/request_log.h"

#include <array>

#include <nlohmann/json.hpp>

namespace pelk::gw {
namespace {

constexpr std::array<const char *, 7> kSecretFields = {
    "Password", "OldPassword", "NewPassword",  "ReNewPassword",
    "SMSCode",  "SessionID",   "JRV_SessionID"};

// Quotes and backslashes are escaped along with control bytes, so a value cannot end its quoted
// field early: a newline becomes \x0a and a quote \x22. Bytes from 0x80 up pass unchanged.
std::string escaped(const std::string &s) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || u == '\\' || u == '"') {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool is_secret_field(const std::string &name) {
    for (const char *s : kSecretFields) {
        if (name == s) {
            return true;
        }
    }
    return false;
}

// A missing field and one present but empty both give an empty string; look in the map to tell
// them apart.
std::string RequestRecord::field(const std::string &name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
}

std::string RequestRecord::line() const {
    std::string out = "request listener=" + listener + " peer=" + peer + " kind=" + kind;
    for (const auto &[k, v] : fields) {
        out += " " + escaped(k) + "=\"" + escaped(v) + "\"";
    }
    if (!reason.empty()) {
        out += " reason=\"" + escaped(reason) + "\"";
    }
    out += " outcome=\"" + escaped(outcome) + "\"";
    return out;
}

std::string RequestRecord::json() const {
    nlohmann::json j = {{"listener", listener}, {"peer", peer},     {"kind", kind},
                        {"outcome", outcome},   {"reason", reason}, {"fields", fields}};
    // Field values are raw bytes from the network: replace what is not UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void RequestLog::set_sink(std::FILE *file, Sink sink) {
    std::lock_guard lock(mu_);
    file_ = file;
    sink_ = sink;
}

// The record is taken by value, so masking leaves the caller's own copy alone. It must come before
// the output, because line() and json() print fields as they stand.
void RequestLog::add(RequestRecord record) {
    for (auto &[k, v] : record.fields) {
        if (is_secret_field(k)) {
            v = v.empty() ? "<empty>" : "<hidden>";
        }
    }
    // Held across the write as well, which keeps the sink's lines in the same order as the list.
    std::lock_guard lock(mu_);
    if (file_ != nullptr && sink_ != Sink::kNone) {
        std::string text = sink_ == Sink::kJson ? record.json() : record.line();
        std::fprintf(file_, "%s\n", text.c_str());
        std::fflush(file_);
    }
    records_.push_back(std::move(record));
}

std::vector<RequestRecord> RequestLog::snapshot() const {
    std::lock_guard lock(mu_);
    return records_;
}

size_t RequestLog::size() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

void RequestLog::clear() {
    std::lock_guard lock(mu_);
    records_.clear();
}

}  // namespace pelk::gw
