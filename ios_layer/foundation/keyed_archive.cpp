#include "ios_layer/foundation/keyed_archive.h"

#include <plist/plist.h>

#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/bytes/byte_io.h"

namespace pelk::ios {
namespace {

constexpr std::string_view kArchiverName = "NSKeyedArchiver";
constexpr uint64_t kArchiveVersion = 100000;
constexpr std::string_view kNullObject = "$null";
constexpr std::string_view kBinaryPlistMagic = "bplist00";

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void SetError(std::string *error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF. NUL is refused too: a plist string is a C text on both sides.
bool IsPlistText(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<uint8_t>(s[i]);
        if (b0 == 0) {
            return false;
        }
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        if ((b0 & 0xE0) == 0xC0) {
            n = 2, cp = b0 & 0x1Fu, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 3, cp = b0 & 0x0Fu, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 4, cp = b0 & 0x07u, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i < n) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            const auto b = static_cast<uint8_t>(s[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

// ---------------------------------------------------------------- writing

class Archiver {
public:
    Archiver() : objects_(plist_new_array()) { append(plist_new_string(kNullObject.data())); }

    // Adds v (and what it holds) to $objects; its UID in *uid.
    bool encode(const Value &v, size_t depth, uint64_t *uid, std::string *error);

    plist_t release_objects() { return objects_.release(); }

private:
    uint64_t append(plist_t node) {
        plist_array_append_item(objects_.get(), node);
        return count_++;
    }
    uint64_t class_uid(std::string_view name);
    bool encode_elements(const Array &array, size_t depth, plist_t uids, std::string *error);

    PlistPtr objects_;
    uint64_t count_ = 0;
    std::map<std::string, uint64_t, std::less<>> strings_;
    std::map<std::string, uint64_t, std::less<>> classes_;
};

uint64_t Archiver::class_uid(std::string_view name) {
    auto it = classes_.find(name);
    if (it != classes_.end()) {
        return it->second;
    }
    const std::string text(name);
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string(text.c_str()));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(text.c_str()));
    plist_array_append_item(chain, plist_new_string("NSObject"));
    plist_dict_set_item(cls, "$classes", chain);
    const uint64_t uid = append(cls);
    classes_.emplace(text, uid);
    return uid;
}

bool Archiver::encode_elements(const Array &array, size_t depth, plist_t uids, std::string *error) {
    for (const Value &element : array) {
        uint64_t uid = 0;
        if (!encode(element, depth + 1, &uid, error)) {
            return false;
        }
        plist_array_append_item(uids, plist_new_uid(uid));
    }
    return true;
}

bool Archiver::encode(const Value &v, size_t depth, uint64_t *uid, std::string *error) {
    switch (v.kind()) {
        case Value::Kind::kString: {
            const std::string &s = *v.as_string();
            if (!IsPlistText(s)) {
                SetError(error, "a string is not UTF-8 text without NUL");
                return false;
            }
            auto it = strings_.find(s);
            if (it != strings_.end()) {
                *uid = it->second;
                return true;
            }
            *uid = append(plist_new_string(s.c_str()));
            strings_.emplace(s, *uid);
            return true;
        }
        case Value::Kind::kNumber:
            // Two's complement: the binary form stores integers as signed 64-bit.
            *uid = append(plist_new_uint(static_cast<uint64_t>(*v.as_number())));
            return true;
        case Value::Kind::kBool:
            *uid = append(plist_new_bool(*v.as_bool() ? 1 : 0));
            return true;
        case Value::Kind::kData: {
            const Data &d = *v.as_data();
            *uid = append(plist_new_data(reinterpret_cast<const char *>(d.data()), d.size()));
            return true;
        }
        case Value::Kind::kArray:
        case Value::Kind::kDictionary:
            break;
    }
    if (depth >= kArchiveMaxDepth) {
        SetError(error, "containers nest deeper than " + std::to_string(kArchiveMaxDepth));
        return false;
    }
    // The container takes its UID before its elements; it is filled in once
    // they have theirs.
    plist_t node = plist_new_dict();
    *uid = append(node);
    plist_t objects = plist_new_array();
    plist_dict_set_item(node, "NS.objects", objects);
    if (const Array *array = v.as_array()) {
        if (!encode_elements(*array, depth, objects, error)) {
            return false;
        }
        plist_dict_set_item(node, "$class", plist_new_uid(class_uid("NSArray")));
        return true;
    }
    plist_t keys = plist_new_array();
    plist_dict_set_item(node, "NS.keys", keys);
    for (const auto &[key, element] : *v.as_dictionary()) {
        uint64_t key_uid = 0;
        uint64_t value_uid = 0;
        if (!encode(Value(key), depth + 1, &key_uid, error) ||
            !encode(element, depth + 1, &value_uid, error)) {
            return false;
        }
        plist_array_append_item(keys, plist_new_uid(key_uid));
        plist_array_append_item(objects, plist_new_uid(value_uid));
    }
    plist_dict_set_item(node, "$class", plist_new_uid(class_uid("NSDictionary")));
    return true;
}

// ---------------------------------------------------------------- reading

bool IsType(plist_t node, plist_type type) {
    return node != nullptr && plist_get_node_type(node) == type;
}

bool StringIs(plist_t node, std::string_view expected) {
    if (!IsType(node, PLIST_STRING)) {
        return false;
    }
    uint64_t len = 0;
    const char *p = plist_get_string_ptr(node, &len);
    return p != nullptr && std::string_view(p, len) == expected;
}

class Unarchiver {
public:
    Unarchiver(plist_t objects, std::string *error)
        : objects_(objects),
          count_(plist_array_get_size(objects)),
          in_progress_(count_, false),
          error_(error) {}

    std::optional<Value> decode(uint64_t uid, size_t depth);

private:
    enum class Class { kArray, kDictionary, kString, kData };

    std::optional<Value> fail(std::string text, uint64_t uid) {
        SetError(error_, text + " (object " + std::to_string(uid) + ")");
        return std::nullopt;
    }
    bool charge(size_t bytes) {
        ++values_;
        bytes_ += bytes;
        return values_ <= kArchiveMaxValues && bytes_ <= kArchiveMaxDecodedBytes;
    }
    std::optional<Value> decode_scalar(plist_t node, uint64_t uid);
    std::optional<Value> decode_object(plist_t node, uint64_t uid, size_t depth);
    std::optional<Class> class_of(plist_t node, uint64_t uid);
    bool uid_list(plist_t node, uint64_t owner, std::vector<uint64_t> *out);

    plist_t objects_;
    uint32_t count_;
    std::vector<bool> in_progress_;
    std::string *error_;
    size_t values_ = 0;
    size_t bytes_ = 0;
};

std::optional<Value> Unarchiver::decode(uint64_t uid, size_t depth) {
    if (uid == 0 || uid >= count_) {
        return fail(
            "reference " + std::to_string(uid) + " is not an object of " + std::to_string(count_),
            uid);
    }
    if (depth > kArchiveMaxDepth) {
        return fail("objects nest deeper than " + std::to_string(kArchiveMaxDepth), uid);
    }
    if (in_progress_[uid]) {
        return fail("an object contains itself", uid);
    }
    plist_t node = plist_array_get_item(objects_, static_cast<uint32_t>(uid));
    if (IsType(node, PLIST_DICT)) {
        in_progress_[uid] = true;
        std::optional<Value> v = decode_object(node, uid, depth);
        in_progress_[uid] = false;
        return v;
    }
    return decode_scalar(node, uid);
}

std::optional<Value> Unarchiver::decode_scalar(plist_t node, uint64_t uid) {
    const plist_type type = node != nullptr ? plist_get_node_type(node) : PLIST_NONE;
    switch (type) {
        case PLIST_STRING: {
            uint64_t len = 0;
            const char *p = plist_get_string_ptr(node, &len);
            const std::string_view s(p != nullptr ? p : "", p != nullptr ? len : 0);
            if (!IsPlistText(s)) {
                return fail("a string is not UTF-8 text without NUL", uid);
            }
            if (!charge(s.size())) {
                return fail("the archive unfolds past its bounds", uid);
            }
            return Value(s);
        }
        case PLIST_UINT: {
            uint64_t n = 0;
            plist_get_uint_val(node, &n);
            if (!charge(0)) {
                return fail("the archive unfolds past its bounds", uid);
            }
            return Value(static_cast<int64_t>(n));
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            if (!charge(0)) {
                return fail("the archive unfolds past its bounds", uid);
            }
            return Value(b != 0);
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char *p = plist_get_data_ptr(node, &len);
            if (!charge(len)) {
                return fail("the archive unfolds past its bounds", uid);
            }
            const auto *b = reinterpret_cast<const uint8_t *>(p);
            return Value(p != nullptr ? Data(b, b + len) : Data());
        }
        default:
            return fail("an object of plist type " + std::to_string(static_cast<int>(type)) +
                            " has no value kind",
                        uid);
    }
}

std::optional<Unarchiver::Class> Unarchiver::class_of(plist_t node, uint64_t uid) {
    plist_t ref = plist_dict_get_item(node, "$class");
    uint64_t cls_uid = 0;
    if (!IsType(ref, PLIST_UID)) {
        fail("an object has no class reference", uid);
        return std::nullopt;
    }
    plist_get_uid_val(ref, &cls_uid);
    plist_t cls =
        cls_uid < count_ ? plist_array_get_item(objects_, static_cast<uint32_t>(cls_uid)) : nullptr;
    plist_t name = IsType(cls, PLIST_DICT) ? plist_dict_get_item(cls, "$classname") : nullptr;
    static constexpr std::pair<std::string_view, Class> kClasses[] = {
        {"NSArray", Class::kArray},
        {"NSMutableArray", Class::kArray},
        {"NSDictionary", Class::kDictionary},
        {"NSMutableDictionary", Class::kDictionary},
        {"NSString", Class::kString},
        {"NSMutableString", Class::kString},
        {"NSData", Class::kData},
        {"NSMutableData", Class::kData},
    };
    for (const auto &[text, kind] : kClasses) {
        if (StringIs(name, text)) {
            return kind;
        }
    }
    fail("an object's class is missing or not one of the value classes", uid);
    return std::nullopt;
}

bool Unarchiver::uid_list(plist_t node, uint64_t owner, std::vector<uint64_t> *out) {
    if (!IsType(node, PLIST_ARRAY)) {
        fail("a container's element list is missing", owner);
        return false;
    }
    const uint32_t n = plist_array_get_size(node);
    out->reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(node, i);
        if (!IsType(item, PLIST_UID)) {
            fail("a container's element is not a reference", owner);
            return false;
        }
        uint64_t uid = 0;
        plist_get_uid_val(item, &uid);
        out->push_back(uid);
    }
    return true;
}

std::optional<Value> Unarchiver::decode_object(plist_t node, uint64_t uid, size_t depth) {
    const std::optional<Class> cls = class_of(node, uid);
    if (!cls) {
        return std::nullopt;
    }
    if (*cls == Class::kString || *cls == Class::kData) {
        plist_t inner = plist_dict_get_item(node, *cls == Class::kString ? "NS.string" : "NS.data");
        const plist_type want = *cls == Class::kString ? PLIST_STRING : PLIST_DATA;
        if (!IsType(inner, want)) {
            return fail("a text or data object holds no value of its kind", uid);
        }
        return decode_scalar(inner, uid);
    }
    if (!charge(0)) {
        return fail("the archive unfolds past its bounds", uid);
    }
    std::vector<uint64_t> objects;
    if (!uid_list(plist_dict_get_item(node, "NS.objects"), uid, &objects)) {
        return std::nullopt;
    }
    if (*cls == Class::kArray) {
        Array array;
        array.reserve(objects.size());
        for (uint64_t element : objects) {
            std::optional<Value> v = decode(element, depth + 1);
            if (!v) {
                return std::nullopt;
            }
            array.push_back(std::move(*v));
        }
        return Value(std::move(array));
    }
    std::vector<uint64_t> keys;
    if (!uid_list(plist_dict_get_item(node, "NS.keys"), uid, &keys)) {
        return std::nullopt;
    }
    if (keys.size() != objects.size()) {
        return fail("a dictionary has " + std::to_string(keys.size()) + " keys for " +
                        std::to_string(objects.size()) + " values",
                    uid);
    }
    Dictionary dict;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::optional<Value> key = decode(keys[i], depth + 1);
        if (!key) {
            return std::nullopt;
        }
        if (key->as_string() == nullptr) {
            return fail("a dictionary key is not a string", uid);
        }
        std::optional<Value> v = decode(objects[i], depth + 1);
        if (!v) {
            return std::nullopt;
        }
        if (!dict.emplace(std::move(*key->as_string()), std::move(*v)).second) {
            return fail("a dictionary holds a key twice", uid);
        }
    }
    return Value(std::move(dict));
}

// The $objects list and the root's UID of a well-formed archive plist.
bool ReadTop(plist_t top, plist_t *objects, uint64_t *root, std::string *error) {
    if (!IsType(top, PLIST_DICT)) {
        SetError(error, "the archive's top object is not a dictionary");
        return false;
    }
    if (!StringIs(plist_dict_get_item(top, "$archiver"), kArchiverName)) {
        SetError(error, "the archive names no keyed archiver");
        return false;
    }
    plist_t version = plist_dict_get_item(top, "$version");
    uint64_t v = 0;
    if (IsType(version, PLIST_UINT)) {
        plist_get_uint_val(version, &v);
    }
    if (v != kArchiveVersion) {
        SetError(error, "the archive's version is not " + std::to_string(kArchiveVersion));
        return false;
    }
    plist_t t = plist_dict_get_item(top, "$top");
    plist_t r = IsType(t, PLIST_DICT) ? plist_dict_get_item(t, "root") : nullptr;
    if (!IsType(r, PLIST_UID)) {
        SetError(error, "the archive has no root reference");
        return false;
    }
    plist_get_uid_val(r, root);
    *objects = plist_dict_get_item(top, "$objects");
    if (!IsType(*objects, PLIST_ARRAY) || plist_array_get_size(*objects) == 0 ||
        !StringIs(plist_array_get_item(*objects, 0), kNullObject)) {
        SetError(error, "the archive's object list is missing or does not begin with $null");
        return false;
    }
    return true;
}

}  // namespace

std::optional<Data> keyed_archive(const Value &root, std::string *error) {
    Archiver archiver;
    uint64_t root_uid = 0;
    if (!archiver.encode(root, 0, &root_uid, error)) {
        return std::nullopt;
    }
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$archiver", plist_new_string(kArchiverName.data()));
    plist_dict_set_item(top.get(), "$version", plist_new_uint(kArchiveVersion));
    plist_t t = plist_new_dict();
    plist_dict_set_item(t, "root", plist_new_uid(root_uid));
    plist_dict_set_item(top.get(), "$top", t);
    plist_dict_set_item(top.get(), "$objects", archiver.release_objects());

    char *bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(top.get(), &bin, &len);
    if (bin == nullptr) {
        SetError(error, "the property list could not be written");
        return std::nullopt;
    }
    std::unique_ptr<char, void (*)(char *)> owner(bin, plist_to_bin_free);
    if (len > kArchiveMaxBytes) {
        SetError(error,
                 "the archive is larger than " + std::to_string(kArchiveMaxBytes) + " bytes");
        return std::nullopt;
    }
    const auto *b = reinterpret_cast<const uint8_t *>(bin);
    return Data(b, b + len);
}

std::optional<Value> keyed_unarchive(std::span<const uint8_t> archive, std::string *error) {
    if (archive.size() > kArchiveMaxBytes) {
        SetError(error,
                 "the archive is larger than " + std::to_string(kArchiveMaxBytes) + " bytes");
        return std::nullopt;
    }
    ByteReader reader(archive);
    uint8_t magic[kBinaryPlistMagic.size()] = {};
    if (!reader.read_bytes(magic, sizeof magic) ||
        std::string_view(reinterpret_cast<const char *>(magic), sizeof magic) !=
            kBinaryPlistMagic) {
        SetError(error, "the archive is not a binary property list");
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(archive.data()),
                   static_cast<uint32_t>(archive.size()), &parsed);
    PlistPtr top(parsed);
    if (!top) {
        SetError(error, "the binary property list is malformed");
        return std::nullopt;
    }
    plist_t objects = nullptr;
    uint64_t root = 0;
    if (!ReadTop(top.get(), &objects, &root, error)) {
        return std::nullopt;
    }
    return Unarchiver(objects, error).decode(root, 0);
}

}  // namespace pelk::ios
