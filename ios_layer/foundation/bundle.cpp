#include "ios_layer/foundation/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/foundation_log.h"
#include "ios_layer/foundation/value_json.h"

namespace pelk::ios {
namespace {

bool is_folder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A resource name may not climb out of the bundle or into a sub-folder.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The JSON object in path; nullopt (with a log line) when the file is there
// but is no readable object; an empty dictionary when it is absent.
std::optional<Dictionary> read_object(const std::string &path) {
    std::string why;
    std::optional<Dictionary> object = read_json_object_file(path, Bundle::kMaxFileSize, &why);
    if (!object) {
        foundation_log(LogLevel::kError, "bundle: %s unreadable (%s)", path.c_str(), why.c_str());
    }
    return object;
}

std::string default_main_path() {
    const char *env = std::getenv("PELK_RESOURCES");
    if (env != nullptr && env[0] == '/') {
        return env;
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return {};
    }
    return parent_folder(std::string(exe, static_cast<size_t>(n))) + "/resources";
}

std::mutex &main_mu() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<const Bundle> &main_slot() {
    static std::shared_ptr<const Bundle> slot;
    return slot;
}

}  // namespace

std::shared_ptr<const Bundle> Bundle::open(std::string path) {
    if (path.empty() || !is_folder(path)) {
        return nullptr;
    }
    std::optional<Dictionary> info = read_object(path + "/" + std::string(kInfoFile));
    return std::make_shared<const Bundle>(std::move(path), info ? std::move(*info) : Dictionary{});
}

std::shared_ptr<const Bundle> Bundle::main_bundle() {
    std::lock_guard<std::mutex> lock(main_mu());
    std::shared_ptr<const Bundle> &slot = main_slot();
    if (!slot) {
        std::string path = default_main_path();
        slot = open(path);
        if (!slot) {
            foundation_log(LogLevel::kError, "bundle: no main bundle folder %s", path.c_str());
            slot = std::make_shared<const Bundle>(std::move(path), Dictionary{});
        }
    }
    return slot;
}

void Bundle::set_main_bundle(std::shared_ptr<const Bundle> bundle) {
    std::lock_guard<std::mutex> lock(main_mu());
    main_slot() = std::move(bundle);
}

const Value *Bundle::object_for_info_key(std::string_view key) const {
    return value_for_key(info_, key);
}

std::string Bundle::identifier() const {
    const std::string *id = string_for_key(info_, "CFBundleIdentifier");
    return id != nullptr ? *id : std::string();
}

std::string Bundle::path_for_resource(std::string_view name, std::string_view type) const {
    std::string file(name);
    if (!type.empty()) {
        file += ".";
        file += type;
    }
    if (!plain_name(name) || !plain_name(file)) {
        return {};
    }
    std::string path = path_ + "/" + file;
    return exists(path) ? path : std::string();
}

const std::string *Bundle::lookup_locked(std::string_view table, std::string_view key) const {
    auto it = tables_.find(table);
    if (it == tables_.end()) {
        Table entries;
        const std::string file = path_ + "/" + std::string(table) + ".json";
        std::optional<Dictionary> dict = plain_name(table) ? read_object(file) : std::nullopt;
        const Dictionary none;
        size_t skipped = 0;
        for (const auto &[k, v] : dict ? *dict : none) {
            if (const std::string *text = v.as_string()) {
                entries.emplace(k, *text);
            } else {
                ++skipped;
            }
        }
        if (skipped != 0) {
            foundation_log(LogLevel::kWarning, "bundle: %s: %zu entries are not text, skipped",
                           file.c_str(), skipped);
        }
        it = tables_.emplace(std::string(table), std::move(entries)).first;
    }
    auto entry = it->second.find(key);
    return entry != it->second.end() ? &entry->second : nullptr;
}

std::optional<std::string> Bundle::lookup(std::string_view table, std::string_view key) const {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string *text = lookup_locked(table, key);
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

std::string Bundle::localized_string(std::string_view key, std::string_view value,
                                     std::string_view table) const {
    if (table.empty()) {
        table = kDefaultTable;
    }
    std::optional<std::string> text = lookup(table, key);
    if (!text) {
        const std::string *region = string_for_key(info_, "CFBundleDevelopmentRegion");
        if (auto lproj = language_bundle(region != nullptr ? *region : "en")) {
            text = lproj->lookup(table, key);
        }
    }
    if (text) {
        return std::move(*text);
    }
    return std::string(value.empty() ? key : value);
}

std::shared_ptr<const Bundle> Bundle::language_bundle(std::string_view language) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = languages_.find(language);
    if (it != languages_.end()) {
        return it->second;
    }
    const std::string path = path_for_resource(language, "lproj");
    std::shared_ptr<const Bundle> bundle = path.empty() ? nullptr : open(path);
    if (bundle) {
        languages_.emplace(std::string(language), bundle);
    }
    return bundle;
}

}  // namespace pelk::ios
