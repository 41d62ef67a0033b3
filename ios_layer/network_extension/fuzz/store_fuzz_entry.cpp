// The service's readers of configurations, end to end: the save request as
// the service reads it, the configurations file at start-up, and the
// load-all answer as the app reads it. See ne_fuzz_entry.h.
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "ios_layer/network_extension/configuration_record.h"
#include "ios_layer/network_extension/fuzz/ne_fuzz_entry.h"
#include "ios_layer/network_extension/fuzz/store_driver.h"
#include "ios_layer/network_extension/service/config_store.h"
#include "ios_layer/network_extension/service/private_dir.h"
#include "ios_layer/network_extension/wire.h"
#include "platform/base/temp_folder.h"

namespace pelk::ios::ne::fuzz {
namespace {

void empty(const PrivateDir &dir) {
    dir.remove(ConfigStore::kFileName);
    dir.remove(ConfigStore::kSetAsideName);
    dir.remove(std::string(ConfigStore::kFileName) + ".unreadable");
}

std::optional<PrivateDir> folder;
std::string folder_root;

void remove_folder() {
    if (folder) {
        empty(*folder);
        ::rmdir(folder->path().c_str());
    }
    ::rmdir(folder_root.c_str());
}

// One private folder for the process, emptied before each input and
// removed at exit; in memory where the system has such a folder, since
// every save is synced.
const PrivateDir *store_folder() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        folder_root = pelk::make_temp_folder("pelk-ne-store-fuzz", base);
        if (folder_root.empty()) {
            return;
        }
        std::string why;
        folder =
            PrivateDir::open(folder_root + "/vpnd", ::geteuid(), ::getegid(), ::geteuid(), &why);
        std::atexit(remove_folder);
    });
    return folder ? &*folder : nullptr;
}

// The load-all answer for records, as the app's reader sees it.
bool app_reads_back(const std::vector<ConfigurationRecord> &records) {
    Frame answer;
    answer.type = MessageType::kResult;
    answer.body = configurations_body(records);
    const std::optional<std::vector<uint8_t>> bytes = encode_frame(answer);
    if (!bytes) {
        return false;
    }
    FrameReader reader;
    reader.append(*bytes);
    Frame back;
    if (reader.next(back) != FrameReader::Status::kFrame) {
        return false;
    }
    const Json *list = json_array(back.body, "configurations");
    if (list == nullptr || list->size() != records.size()) {
        return false;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (record_from_json((*list)[i], nullptr) != records[i]) {
            return false;
        }
    }
    return true;
}

// Every record a store holds reaches the app, and a fresh store reads the
// file back the same.
bool store_holds_up(const PrivateDir &dir, const ConfigStore &store) {
    ConfigStore fresh(dir);
    fresh.load();
    return fresh.all() == store.all() && app_reads_back(store.all());
}

void save_requests(const PrivateDir &dir, std::span<const uint8_t> input, StoreOutcome &out) {
    // Through the worker, as the service saves.
    StoreDriver store(dir);
    store.load();
    FrameReader reader;
    reader.append(input);
    Frame frame;
    while (reader.next(frame) == FrameReader::Status::kFrame) {
        if (frame.type != MessageType::kSave) {
            continue;
        }
        const Json *config = json_object(frame.body, "configuration");
        std::optional<ConfigurationRecord> incoming =
            config != nullptr ? record_from_json(*config, nullptr) : std::nullopt;
        if (!incoming || store.save(*incoming).error) {
            continue;
        }
        ++out.accepted;
        out.consistent = out.consistent && store_holds_up(dir, store.store());
    }
}

void configurations_file(const PrivateDir &dir, std::span<const uint8_t> input, StoreOutcome &out) {
    if (!dir.write_atomically(
            ConfigStore::kFileName,
            std::string_view(reinterpret_cast<const char *>(input.data()), input.size()))) {
        return;
    }
    ConfigStore store(dir);
    store.load();
    out.accepted = store.all().size();
    out.consistent = store_holds_up(dir, store);
}

void app_answers(std::span<const uint8_t> input, StoreOutcome &out) {
    FrameReader reader;
    reader.append(input);
    Frame frame;
    while (reader.next(frame) == FrameReader::Status::kFrame) {
        const Json *list = json_array(frame.body, "configurations");
        for (size_t i = 0; list != nullptr && i < list->size(); ++i) {
            std::optional<ConfigurationRecord> r = record_from_json((*list)[i], nullptr);
            if (!r) {
                continue;
            }
            ++out.accepted;
            // What the app keeps, it can write out and read again.
            out.consistent = out.consistent && record_from_json(record_to_json(*r), nullptr) == r;
        }
    }
}

}  // namespace

StoreOutcome store_input(const uint8_t *data, size_t size) {
    StoreOutcome out;
    const PrivateDir *dir = store_folder();
    if (dir == nullptr || size == 0) {
        return out;
    }
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            empty(*dir);
            save_requests(*dir, rest, out);
            break;
        case 1:
            empty(*dir);
            configurations_file(*dir, rest, out);
            break;
        default:
            app_answers(rest, out);
            break;
    }
    return out;
}

}  // namespace pelk::ios::ne::fuzz
