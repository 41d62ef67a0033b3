// Bundles: a folder of resources with an info dictionary and string tables.
//
// Layout of a bundle folder (the app's is app/resources/):
//   Info.json                      the info dictionary, a JSON object
//                                  (value_json.h): "CFBundleIdentifier",
//                                  "CFBundleVersion", "AppIdentifierPrefix"...
//   <name>.<type>                  resources (pages, images, plists)
//   <lang>.lproj/                  one language ("en", "zh-Hans"), itself a
//                                  bundle
//   <lang>.lproj/<table>.json      a string table: one JSON object of key ->
//                                  text, e.g. en.lproj/ASLocalized.json
// Tables are read once per bundle and kept; an unreadable table counts as
// empty, with a log line.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

class Bundle {
public:
    static constexpr std::string_view kInfoFile = "Info.json";
    static constexpr std::string_view kDefaultTable = "Localizable";
    // Info files and string tables are small; anything larger is refused.
    static constexpr size_t kMaxFileSize = 4 << 20;

    // The bundle in the folder path; nullptr when path is no folder.
    static std::shared_ptr<const Bundle> open(std::string path);

    // The process's main bundle: the one set with set_main_bundle, else the
    // folder in $PELK_RESOURCES (when absolute), else "resources" beside the
    // program file. Never null: a missing folder gives an empty bundle (every
    // lookup misses) and a log line.
    static std::shared_ptr<const Bundle> main_bundle();
    // nullptr restores the default.
    static void set_main_bundle(std::shared_ptr<const Bundle> bundle);

    const std::string &path() const { return path_; }
    const Dictionary &info() const { return info_; }
    const Value *object_for_info_key(std::string_view key) const;
    // "CFBundleIdentifier" of the info dictionary; empty when absent.
    std::string identifier() const;

    // "<path>/<name>.<type>" ("<path>/<name>" for an empty type) when it
    // exists; otherwise empty.
    std::string path_for_resource(std::string_view name, std::string_view type) const;

    // The text for key in table (empty: "Localizable"): from <table>.json in
    // this folder, else from the development region's lproj ("en" unless the
    // info dictionary's "CFBundleDevelopmentRegion" says otherwise). A missing
    // key gives value, or the key itself when value is empty.
    std::string localized_string(std::string_view key, std::string_view value = {},
                                 std::string_view table = {}) const;

    // The bundle of one language, "<lang>.lproj" inside this one, kept once
    // opened; nullptr when there is none.
    std::shared_ptr<const Bundle> language_bundle(std::string_view language) const;

    // Use open() or main_bundle().
    Bundle(std::string path, Dictionary info) : path_(std::move(path)), info_(std::move(info)) {}

private:
    using Table = std::map<std::string, std::string, std::less<>>;

    // The table's text for key, read in on first use. Called with mu_ held.
    const std::string *lookup_locked(std::string_view table, std::string_view key) const;
    std::optional<std::string> lookup(std::string_view table, std::string_view key) const;

    const std::string path_;
    const Dictionary info_;
    mutable std::mutex mu_;
    mutable std::map<std::string, Table, std::less<>> tables_;
    mutable std::map<std::string, std::shared_ptr<const Bundle>, std::less<>> languages_;
};

}  // namespace pelk::ios
