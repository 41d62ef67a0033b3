#include "ios_layer/network_extension/service/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ios_layer/foundation/foundation_log.h"

namespace pelk::ios::ne {
namespace {

constexpr int kFileVersion = 1;
// The file holds the records one level below its own object, as the
// load-all answer does; files of earlier versions may hold records as deep
// as their requests allowed (one level more). Deeper text is no file of
// ours.
constexpr size_t kMaxFileNesting = kMaxJsonNesting + 2;

struct ParsedStore {
    std::vector<ConfigurationRecord> records;
    // Entries that could not be kept, and why.
    std::vector<std::pair<Json, std::string>> set_aside;
};

// The records of the file. Only a file that is not ours as a whole fails;
// an entry that cannot be read, or could not travel to the app as it is,
// is set aside and the others are kept.
std::optional<ParsedStore> parse_store(std::string_view text, std::string *why) {
    std::optional<Json> j = parse_json_object(text, why, kMaxFileNesting);
    if (!j) {
        return std::nullopt;
    }
    if (json_integer(*j, "version") != kFileVersion) {
        *why = "unknown version";
        return std::nullopt;
    }
    const Json *list = json_array(*j, "configurations");
    if (list == nullptr) {
        *why = "no list of configurations";
        return std::nullopt;
    }
    ParsedStore out;
    bool enabled_seen = false;
    for (const Json &entry : *list) {
        std::string entry_why;
        std::optional<ConfigurationRecord> r = record_from_json(entry, &entry_why);
        if (r && (r->identifier.empty() || !r->protocol)) {
            entry_why = "a configuration without identifier or protocol";
            r.reset();
        }
        for (const ConfigurationRecord &other : out.records) {
            if (r && other.identifier == r->identifier) {
                entry_why = "identifier " + r->identifier + " twice";
                r.reset();
            }
        }
        if (r && out.records.size() >= kMaxConfigurations) {
            entry_why = "more than " + std::to_string(kMaxConfigurations) + " configurations";
            r.reset();
        }
        if (r && !configurations_travel({*r}, &entry_why)) {
            r.reset();
        }
        if (!r) {
            out.set_aside.emplace_back(entry, entry_why);
            continue;
        }
        // The file's own rule: at most one is enabled; keep the first.
        if (r->enabled && enabled_seen) {
            r->enabled = false;
        }
        enabled_seen = enabled_seen || r->enabled;
        out.records.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

void ConfigStore::load() {
    records_.clear();
    unreadable_.clear();
    ++version_;
    FileContents file = dir_.read(kFileName, kMaxStoreFile);
    std::string why;
    switch (file.status) {
        case FileContents::Status::kMissing:
            return;
        case FileContents::Status::kTooLarge:
            why = "larger than " + std::to_string(kMaxStoreFile) + " bytes";
            break;
        case FileContents::Status::kError:
            why = std::strerror(file.error);
            break;
        case FileContents::Status::kOk: {
            std::optional<ParsedStore> parsed = parse_store(file.bytes, &why);
            if (parsed) {
                records_ = std::move(parsed->records);
                for (auto &[entry, entry_why] : parsed->set_aside) {
                    unreadable_.push_back(Unreadable{std::move(entry), std::move(entry_why)});
                }
                if (!unreadable_.empty()) {
                    set_aside();
                }
                return;
            }
            break;
        }
    }
    const std::string aside = std::string(kFileName) + ".unreadable";
    ::renameat(dir_.fd(), kFileName, dir_.fd(), aside.c_str());
    foundation_log(LogLevel::kError,
                   "pelkvpnd: configurations unreadable (%s): moved to %s, starting empty",
                   log_escaped(why).c_str(), aside.c_str());
}

bool ConfigStore::append_set_aside(const std::string &lines, const UniqueFd &fd, off_t *before) {
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return false;
    }
    *before = st.st_size;
    size_t done = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(fd.get(), lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done == lines.size() && ::fsync(fd.get()) == 0) {
        return true;
    }
    // A partial line would read as a damaged entry: the file goes back to
    // what it held.
    const int error = done == lines.size() || errno != 0 ? errno : ENOSPC;
    if (::ftruncate(fd.get(), *before) != 0) {
        foundation_log(LogLevel::kError, "pelkvpnd: %s not put back to %lld bytes: %s",
                       kSetAsideName, static_cast<long long>(*before), std::strerror(errno));
    }
    errno = error;
    return false;
}

void ConfigStore::set_aside() {
    std::string lines;
    for (const Unreadable &u : unreadable_) {
        lines += dump_json(u.entry) + "\n";
    }
    // Appended, so that what an earlier start set aside stays too.
    UniqueFd fd(::openat(dir_.fd(), kSetAsideName,
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    off_t before = 0;
    if (!append_set_aside(lines, fd, &before)) {
        const std::string error = std::strerror(errno);
        for (const Unreadable &u : unreadable_) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: a configuration is unreadable (%s): not set aside (%s): "
                           "kept in %s",
                           log_escaped(u.why).c_str(), error.c_str(), kFileName);
        }
        return;
    }
    // The file then holds only what this service can read, so that the
    // entries are not set aside again at the next start.
    std::vector<Unreadable> entries = std::move(unreadable_);
    unreadable_.clear();
    if (!persist(records_)) {
        const std::string error = std::strerror(errno);
        unreadable_ = std::move(entries);
        // Kept in one place only: the next start tries again.
        if (::ftruncate(fd.get(), before) != 0 || ::fsync(fd.get()) != 0) {
            foundation_log(LogLevel::kError, "pelkvpnd: %s not put back to %lld bytes: %s",
                           kSetAsideName, static_cast<long long>(before), std::strerror(errno));
        }
        for (const Unreadable &u : unreadable_) {
            foundation_log(LogLevel::kError,
                           "pelkvpnd: a configuration is unreadable (%s): kept in %s, which could "
                           "not be written without it (%s); not set aside",
                           log_escaped(u.why).c_str(), kFileName, error.c_str());
        }
        return;
    }
    for (const Unreadable &u : entries) {
        foundation_log(LogLevel::kError,
                       "pelkvpnd: a configuration is unreadable (%s): set aside in %s",
                       log_escaped(u.why).c_str(), kSetAsideName);
    }
}

const ConfigurationRecord *ConfigStore::find(const std::string &identifier) const {
    for (const ConfigurationRecord &r : records_) {
        if (r.identifier == identifier) {
            return &r;
        }
    }
    return nullptr;
}

bool ConfigStore::persist(const std::vector<ConfigurationRecord> &records) {
    Json file = configurations_body(records);
    file["version"] = kFileVersion;
    // Entries not set aside yet stay in the file as they came.
    for (const Unreadable &u : unreadable_) {
        file["configurations"].push_back(u.entry);
    }
    // Compact: indentation would make a deep record's text grow with its
    // depth, past what the next start reads.
    if (!dir_.write_atomically(kFileName, dump_json(file))) {
        const int error = errno;
        foundation_log(LogLevel::kError, "pelkvpnd: configurations not written: %s",
                       std::strerror(error));
        errno = error;
        return false;
    }
    return true;
}

ConfigStore::SaveResult ConfigStore::save(const ConfigurationRecord &incoming) {
    SaveResult result;
    if (!incoming.protocol || incoming.protocol->server_address.empty()) {
        result.error = NEError::vpn(NEVPNError::kConfigurationInvalid,
                                    "the configuration has no protocol or server address");
        return result;
    }
    std::vector<ConfigurationRecord> next = records_;
    ConfigurationRecord *target = nullptr;
    if (incoming.identifier.empty()) {
        if (next.size() >= kMaxConfigurations) {
            result.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                        "no room for another configuration");
            return result;
        }
        ConfigurationRecord fresh = incoming;
        do {
            fresh.identifier = make_configuration_identifier();
        } while (find(fresh.identifier) != nullptr);
        fresh.generation = 1;
        next.push_back(std::move(fresh));
        target = &next.back();
    } else {
        for (ConfigurationRecord &r : next) {
            if (r.identifier == incoming.identifier) {
                target = &r;
            }
        }
        if (target == nullptr) {
            result.error =
                NEError::vpn(NEVPNError::kConfigurationStale, "the configuration was removed");
            return result;
        }
        if (target->generation != incoming.generation) {
            result.error = NEError::vpn(NEVPNError::kConfigurationStale,
                                        "the configuration was saved since it was loaded");
            return result;
        }
        const int64_t generation = target->generation + 1;
        *target = incoming;
        target->generation = generation;
    }
    if (target->enabled) {
        for (ConfigurationRecord &r : next) {
            if (&r != target && r.enabled) {
                r.enabled = false;
                result.disabled.push_back(r.identifier);
            }
        }
    }
    result.saved = *target;
    // What is stored must read back, and the answers carrying it must pass
    // the app's reader: the record alone (load) and all of them (load-all).
    std::string why;
    if (!configurations_travel({result.saved}, &why) || !configurations_travel(next, &why)) {
        result.error = NEError::vpn(NEVPNError::kConfigurationInvalid, why);
        result.disabled.clear();
        return result;
    }
    if (!persist(next)) {
        result.error = NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                                    "the configurations could not be written");
        result.disabled.clear();
        return result;
    }
    records_ = std::move(next);
    ++version_;
    return result;
}

std::optional<NEError> ConfigStore::remove(const std::string &identifier) {
    std::vector<ConfigurationRecord> next;
    for (const ConfigurationRecord &r : records_) {
        if (r.identifier != identifier) {
            next.push_back(r);
        }
    }
    if (next.size() == records_.size()) {
        return NEError::vpn(NEVPNError::kConfigurationStale, "no such configuration");
    }
    if (!persist(next)) {
        return NEError::vpn(NEVPNError::kConfigurationReadWriteFailed,
                            "the configurations could not be written");
    }
    records_ = std::move(next);
    ++version_;
    return std::nullopt;
}

}  // namespace pelk::ios::ne
