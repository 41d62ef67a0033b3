#include "ios_layer/foundation/property_list.h"

#include <plist/plist.h>

#include <memory>

#include "ios_layer/foundation/file_io.h"

namespace pelk::ios {
namespace {

// Nesting deeper than this is refused instead of recursing on.
constexpr int kMaxDepth = 64;

std::optional<Value> Convert(plist_t node, int depth, std::string *error) {
    auto refuse = [&](const char *why) -> std::optional<Value> {
        if (error != nullptr && error->empty())
            *error = why;
        return std::nullopt;
    };
    if (depth > kMaxDepth)
        return refuse("property list nested too deeply");
    switch (plist_get_node_type(node)) {
        case PLIST_DICT: {
            Dictionary dict;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::unique_ptr<void, decltype(&free)> guard(it, &free);
            for (;;) {
                char *key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (key == nullptr)
                    break;
                std::string k(key);
                free(key);
                std::optional<Value> v = Convert(item, depth + 1, error);
                if (!v)
                    return std::nullopt;
                dict[k] = std::move(*v);
            }
            return Value(std::move(dict));
        }
        case PLIST_ARRAY: {
            Array array;
            const uint32_t n = plist_array_get_size(node);
            for (uint32_t i = 0; i < n; ++i) {
                std::optional<Value> v = Convert(plist_array_get_item(node, i), depth + 1, error);
                if (!v)
                    return std::nullopt;
                array.push_back(std::move(*v));
            }
            return Value(std::move(array));
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char *s = plist_get_string_ptr(node, &length);
            return Value(s != nullptr ? std::string(s, length) : std::string());
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // Integers are kept as 64-bit two's complement: a negative one
            // reads back through the signed view.
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<int64_t>(u));
        }
        case PLIST_DATA: {
            uint64_t n = 0;
            const char *d = plist_get_data_ptr(node, &n);
            const auto *p = reinterpret_cast<const uint8_t *>(d);
            return Value(d != nullptr ? Data(p, p + n) : Data());
        }
        default:
            return refuse("property list holds a kind without a value here");
    }
}

}  // namespace

std::optional<Value> property_list_from_bytes(std::string_view bytes, std::string *error) {
    if (error != nullptr)
        error->clear();
    if (bytes.empty() || bytes.size() > kMaxPropertyListSize) {
        if (error != nullptr)
            *error = bytes.empty() ? "empty property list" : "property list too large";
        return std::nullopt;
    }
    // XML only, and no NUL byte anywhere: libplist aborts on a string or key
    // whose length disagrees with its C text, which only a NUL can cause.
    if (bytes.find('\0') != std::string_view::npos) {
        if (error != nullptr)
            *error = "not a property list";
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) {
        if (error != nullptr)
            *error = "not a property list";
        return std::nullopt;
    }
    std::unique_ptr<void, decltype(&plist_free)> guard(root, &plist_free);
    return Convert(root, 0, error);
}

std::optional<Value> property_list_from_file(const std::string &path, std::string *error) {
    FileContents file = read_file(path, kMaxPropertyListSize);
    if (file.status != FileContents::Status::kOk) {
        if (error != nullptr)
            *error = "cannot read " + path;
        return std::nullopt;
    }
    return property_list_from_bytes(file.bytes, error);
}

}  // namespace pelk::ios
