#include "ios_layer/foundation/keyed_archive.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ios_layer/fuzz/fuzz_entries.h"

namespace pelk::ios {
namespace {

// A profile as the app keeps it in "vpnInfo".
Dictionary Profile(const std::string &name) {
    return Dictionary{{"connectionName", Value(name)}, {"vpnAddress", Value("198.18.0.1")},
                      {"vpnPort", Value("443")},       {"userName", Value("alice")},
                      {"autoReconnect", Value("1")},   {"isSecurity", Value("0")}};
}

TEST(KeyedArchive, EveryKindRoundTrips) {
    struct Case {
        const char *name;
        Value value;
    };
    const std::vector<Case> cases = {
        {"empty string", Value("")},
        {"text", Value("3")},
        {"non-ASCII text", Value("\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x94\x91")},
        {"zero", Value(0)},
        {"negative", Value(int64_t{-5})},
        {"most negative", Value(INT64_MIN)},
        {"largest", Value(INT64_MAX)},
        {"true", Value(true)},
        {"false", Value(false)},
        {"empty data", Value(Data{})},
        {"data", Value(Data{0, 1, 0xFF, 0x80})},
        {"empty array", Value(Array{})},
        {"empty dictionary", Value(Dictionary{})},
        {"vpnInfo", Value(Array{Value(Profile("one")), Value(Profile("two"))})},
        {"result record",
         Value(Dictionary{{"source", Value("appex")},
                          {"type", Value("firstConnect")},
                          {"result", Value("65536")},
                          {"content", Value(Dictionary{{"GatewayListIP", Value("198.18.0.1")}})}})},
        {"mixed array", Value(Array{Value(1), Value("1"), Value(true), Value(Data{1}),
                                    Value(Array{Value(Array{})})})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::optional<Data> archive = keyed_archive(c.value, &error);
        ASSERT_TRUE(archive.has_value()) << error;
        ASSERT_GE(archive->size(), 8u);
        EXPECT_EQ(std::string(archive->begin(), archive->begin() + 8), "bplist00");
        std::optional<Value> back = keyed_unarchive(*archive, &error);
        ASSERT_TRUE(back.has_value()) << error;
        EXPECT_EQ(*back, c.value) << describe(*back);
    }
}

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist Parse(const Data &archive) {
    plist_t p = nullptr;
    plist_from_bin(reinterpret_cast<const char *>(archive.data()),
                   static_cast<uint32_t>(archive.size()), &p);
    return Plist(p);
}

std::string StringOf(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return "<not a string>";
    }
    uint64_t len = 0;
    const char *p = plist_get_string_ptr(node, &len);
    return std::string(p, len);
}

uint64_t UidOf(plist_t node) {
    uint64_t v = UINT64_MAX;
    if (node != nullptr && plist_get_node_type(node) == PLIST_UID) {
        plist_get_uid_val(node, &v);
    }
    return v;
}

// The layout that other readers of the format rely on.
TEST(KeyedArchive, WritesTheKeyedArchiverLayout) {
    const Value root(Array{Value("same"), Value("same"), Value(Dictionary{{"k", Value("same")}})});
    std::optional<Data> archive = keyed_archive(root);
    ASSERT_TRUE(archive);
    Plist top = Parse(*archive);
    ASSERT_TRUE(top);
    EXPECT_EQ(StringOf(plist_dict_get_item(top.get(), "$archiver")), "NSKeyedArchiver");
    uint64_t version = 0;
    plist_get_uint_val(plist_dict_get_item(top.get(), "$version"), &version);
    EXPECT_EQ(version, 100000u);
    EXPECT_EQ(UidOf(plist_dict_get_item(plist_dict_get_item(top.get(), "$top"), "root")), 1u);
    plist_t objects = plist_dict_get_item(top.get(), "$objects");
    EXPECT_EQ(StringOf(plist_array_get_item(objects, 0)), "$null");

    // Root array, "same" once, dictionary, "k", two classes: six objects
    // after $null.
    EXPECT_EQ(plist_array_get_size(objects), 7u);
    plist_t array = plist_array_get_item(objects, 1);
    plist_t elements = plist_dict_get_item(array, "NS.objects");
    ASSERT_EQ(plist_array_get_size(elements), 3u);
    EXPECT_EQ(UidOf(plist_array_get_item(elements, 0)), UidOf(plist_array_get_item(elements, 1)));
    plist_t cls = plist_array_get_item(objects, UidOf(plist_dict_get_item(array, "$class")));
    EXPECT_EQ(StringOf(plist_dict_get_item(cls, "$classname")), "NSArray");
    EXPECT_EQ(StringOf(plist_array_get_item(plist_dict_get_item(cls, "$classes"), 1)), "NSObject");
}

TEST(KeyedArchive, RefusesValuesThePlistCannotCarry) {
    Value deep(Array{});
    for (size_t i = 0; i < kArchiveMaxDepth; ++i) {
        deep = Value(Array{deep});
    }
    Value shallow(Array{});
    for (size_t i = 0; i + 1 < kArchiveMaxDepth; ++i) {
        shallow = Value(Array{shallow});
    }
    struct Case {
        const char *name;
        Value value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"NUL in text", Value(std::string("a\0b", 3)), false},
        {"lone continuation byte", Value("\x80"), false},
        {"overlong slash", Value("\xc0\xaf"), false},
        {"surrogate", Value("\xed\xa0\x80"), false},
        {"past U+10FFFF", Value("\xf4\x90\x80\x80"), false},
        {"cut sequence", Value("caf\xc3"), false},
        {"bad key", Value(Dictionary{{"\xff", Value(1)}}), false},
        {"too deep", deep, false},
        {"deepest allowed", shallow, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::optional<Data> archive = keyed_archive(c.value, &error);
        EXPECT_EQ(archive.has_value(), c.ok) << error;
        EXPECT_EQ(error.empty(), c.ok);
    }
}

// Builds archives by hand, the way other writers of the format may lay them
// out, or damaged.
class Builder {
public:
    Builder() : top_(plist_new_dict()), objects_(plist_new_array()) {
        plist_dict_set_item(top_.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
        plist_dict_set_item(top_.get(), "$version", plist_new_uint(100000));
        plist_t t = plist_new_dict();
        plist_dict_set_item(t, "root", plist_new_uid(1));
        plist_dict_set_item(top_.get(), "$top", t);
        plist_dict_set_item(top_.get(), "$objects", objects_);
        add(plist_new_string("$null"));
    }
    uint64_t add(plist_t node) {
        plist_array_append_item(objects_, node);
        return plist_array_get_size(objects_) - 1;
    }
    static plist_t uids(std::initializer_list<uint64_t> list) {
        plist_t a = plist_new_array();
        for (uint64_t u : list) {
            plist_array_append_item(a, plist_new_uid(u));
        }
        return a;
    }
    static plist_t cls(const char *name) {
        plist_t c = plist_new_dict();
        plist_dict_set_item(c, "$classname", plist_new_string(name));
        return c;
    }
    static plist_t object(uint64_t cls_uid,
                          std::initializer_list<std::pair<const char *, plist_t>> f) {
        plist_t d = plist_new_dict();
        for (const auto &[k, v] : f) {
            plist_dict_set_item(d, k, v);
        }
        plist_dict_set_item(d, "$class", plist_new_uid(cls_uid));
        return d;
    }
    plist_t top() { return top_.get(); }
    Data bytes() {
        char *bin = nullptr;
        uint32_t len = 0;
        plist_to_bin(top_.get(), &bin, &len);
        Data d(reinterpret_cast<uint8_t *>(bin), reinterpret_cast<uint8_t *>(bin) + len);
        plist_to_bin_free(bin);
        return d;
    }

private:
    Plist top_;
    plist_t objects_;
};

TEST(KeyedArchive, ReadsTheMutableClassesOfOtherWriters) {
    Builder b;
    // 1: NSMutableDictionary {"name": NSMutableString, "blob": NSMutableData,
    //    "list": NSMutableArray [7]}
    const uint64_t dict = b.add(plist_new_dict());
    const uint64_t k_name = b.add(plist_new_string("name"));
    const uint64_t k_blob = b.add(plist_new_string("blob"));
    const uint64_t k_list = b.add(plist_new_string("list"));
    const uint64_t c_str = b.add(Builder::cls("NSMutableString"));
    const uint64_t c_data = b.add(Builder::cls("NSMutableData"));
    const uint64_t c_arr = b.add(Builder::cls("NSMutableArray"));
    const uint64_t c_dict = b.add(Builder::cls("NSMutableDictionary"));
    const uint64_t v_name = b.add(Builder::object(c_str, {{"NS.string", plist_new_string("x")}}));
    const uint64_t v_blob =
        b.add(Builder::object(c_data, {{"NS.data", plist_new_data("\1\2", 2)}}));
    const uint64_t seven = b.add(plist_new_uint(7));
    const uint64_t v_list = b.add(Builder::object(c_arr, {{"NS.objects", Builder::uids({seven})}}));
    plist_t objects = plist_dict_get_item(b.top(), "$objects");
    plist_array_set_item(
        objects,
        Builder::object(c_dict, {{"NS.keys", Builder::uids({k_name, k_blob, k_list})},
                                 {"NS.objects", Builder::uids({v_name, v_blob, v_list})}}),
        static_cast<uint32_t>(dict));
    std::string error;
    std::optional<Value> v = keyed_unarchive(b.bytes(), &error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(*v, Value(Dictionary{{"name", Value("x")},
                                   {"blob", Value(Data{1, 2})},
                                   {"list", Value(Array{Value(7)})}}));
}

TEST(KeyedArchive, RefusesMalformedArchivesWithAReason) {
    using Edit = std::function<void(Builder &)>;
    auto set_root = [](Builder &b, plist_t node) {
        plist_array_set_item(plist_dict_get_item(b.top(), "$objects"), node, 1);
    };
    auto array_of = [](Builder &b, std::initializer_list<uint64_t> elements) {
        const uint64_t c = b.add(Builder::cls("NSArray"));
        return Builder::object(c, {{"NS.objects", Builder::uids(elements)}});
    };
    struct Case {
        const char *name;
        Edit edit;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"other archiver",
         [](Builder &b) {
             plist_dict_set_item(b.top(), "$archiver", plist_new_string("Other"));
             b.add(plist_new_string("x"));
         },
         "keyed archiver"},
        {"other version",
         [](Builder &b) {
             plist_dict_set_item(b.top(), "$version", plist_new_uint(1));
             b.add(plist_new_string("x"));
         },
         "version"},
        {"no root", [](Builder &b) { plist_dict_remove_item(b.top(), "$top"); }, "root"},
        {"root out of range", [](Builder &) {}, "not an object"},
        {"root is $null",
         [](Builder &b) {
             b.add(plist_new_string("x"));
             plist_dict_set_item(plist_dict_get_item(b.top(), "$top"), "root", plist_new_uid(0));
         },
         "not an object"},
        {"no $null",
         [](Builder &b) {
             b.add(plist_new_string("x"));
             plist_array_set_item(plist_dict_get_item(b.top(), "$objects"), plist_new_string("x"),
                                  0);
         },
         "$null"},
        {"real", [](Builder &b) { b.add(plist_new_real(1.5)); }, "no value kind"},
        {"date", [](Builder &b) { b.add(plist_new_date(0, 0)); }, "no value kind"},
        {"array holds itself",
         [&](Builder &b) {
             b.add(plist_new_string("placeholder"));
             set_root(b, array_of(b, {1}));
         },
         "contains itself"},
        {"element out of range",
         [&](Builder &b) {
             b.add(plist_new_string("placeholder"));
             set_root(b, array_of(b, {99}));
         },
         "not an object"},
        {"element is $null",
         [&](Builder &b) {
             b.add(plist_new_string("placeholder"));
             set_root(b, array_of(b, {0}));
         },
         "not an object"},
        {"unknown class",
         [](Builder &b) {
             b.add(plist_new_string("placeholder"));
             const uint64_t c = b.add(Builder::cls("NSSet"));
             plist_array_set_item(plist_dict_get_item(b.top(), "$objects"),
                                  Builder::object(c, {{"NS.objects", Builder::uids({})}}), 1);
         },
         "class"},
        {"no class", [](Builder &b) { b.add(plist_new_dict()); }, "no class reference"},
        {"key is not text",
         [](Builder &b) {
             b.add(plist_new_string("placeholder"));
             const uint64_t n = b.add(plist_new_uint(1));
             const uint64_t c = b.add(Builder::cls("NSDictionary"));
             plist_array_set_item(plist_dict_get_item(b.top(), "$objects"),
                                  Builder::object(c, {{"NS.keys", Builder::uids({n})},
                                                      {"NS.objects", Builder::uids({n})}}),
                                  1);
         },
         "key is not a string"},
        {"keys and values differ in count",
         [](Builder &b) {
             b.add(plist_new_string("placeholder"));
             const uint64_t k = b.add(plist_new_string("k"));
             const uint64_t c = b.add(Builder::cls("NSDictionary"));
             plist_array_set_item(plist_dict_get_item(b.top(), "$objects"),
                                  Builder::object(c, {{"NS.keys", Builder::uids({k, k})},
                                                      {"NS.objects", Builder::uids({k})}}),
                                  1);
         },
         "keys for"},
        {"key twice",
         [](Builder &b) {
             b.add(plist_new_string("placeholder"));
             const uint64_t k = b.add(plist_new_string("k"));
             const uint64_t c = b.add(Builder::cls("NSDictionary"));
             plist_array_set_item(plist_dict_get_item(b.top(), "$objects"),
                                  Builder::object(c, {{"NS.keys", Builder::uids({k, k})},
                                                      {"NS.objects", Builder::uids({k, k})}}),
                                  1);
         },
         "twice"},
        {"text object holding data",
         [](Builder &b) {
             b.add(plist_new_string("placeholder"));
             const uint64_t cs = b.add(Builder::cls("NSString"));
             plist_array_set_item(plist_dict_get_item(b.top(), "$objects"),
                                  Builder::object(cs, {{"NS.string", plist_new_data("a", 1)}}), 1);
         },
         "no value of its kind"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Builder b;
        c.edit(b);
        std::string error;
        EXPECT_FALSE(keyed_unarchive(b.bytes(), &error).has_value());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Shared references let a small archive name a large object many times; the
// reader stops before it unfolds it.
TEST(KeyedArchive, SharedReferencesCannotUnfoldPastTheBounds) {
    constexpr size_t kLevels = 24;  // 2^24 leaves from ~50 objects
    Builder b;
    b.add(plist_new_string("placeholder"));
    const uint64_t c = b.add(Builder::cls("NSArray"));
    uint64_t below = b.add(plist_new_string("leaf"));
    for (size_t i = 0; i < kLevels; ++i) {
        below = b.add(Builder::object(c, {{"NS.objects", Builder::uids({below, below})}}));
    }
    plist_dict_set_item(plist_dict_get_item(b.top(), "$top"), "root", plist_new_uid(below));
    std::string error;
    EXPECT_FALSE(keyed_unarchive(b.bytes(), &error).has_value());
    EXPECT_NE(error.find("bounds"), std::string::npos) << error;

    // A large text named a few hundred times passes the value count but not
    // the byte bound.
    Builder big;
    big.add(plist_new_string("placeholder"));
    const uint64_t cb = big.add(Builder::cls("NSArray"));
    const std::string text(64 * 1024, 'x');
    const uint64_t t = big.add(plist_new_string(text.c_str()));
    plist_t list = plist_new_array();
    for (size_t i = 0; i < kArchiveMaxDecodedBytes / text.size() + 1; ++i) {
        plist_array_append_item(list, plist_new_uid(t));
    }
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "NS.objects", list);
    plist_dict_set_item(root, "$class", plist_new_uid(cb));
    plist_array_set_item(plist_dict_get_item(big.top(), "$objects"), root, 1);
    EXPECT_FALSE(keyed_unarchive(big.bytes(), &error).has_value());
    EXPECT_NE(error.find("bounds"), std::string::npos) << error;
}

TEST(KeyedArchive, RefusesWhatIsNotABinaryPlist) {
    const std::vector<std::string> inputs = {
        "", "bplist0", "bplist00", "<?xml version=\"1.0\"?><plist><string>x</string></plist>",
        std::string("bplist00\0\0\0\0", 12)};
    for (const std::string &in : inputs) {
        std::string error;
        EXPECT_FALSE(keyed_unarchive(Data(in.begin(), in.end()), &error).has_value()) << in;
        EXPECT_FALSE(error.empty());
    }
    Data huge(kArchiveMaxBytes + 1, 0);
    std::copy_n("bplist00", 8, huge.begin());
    std::string error;
    EXPECT_FALSE(keyed_unarchive(huge, &error).has_value());
    EXPECT_NE(error.find("larger"), std::string::npos);
}

// Every truncation and every bit flip of good archives, through the fuzz
// entry point: each either decodes to a value that archives and decodes
// again alike, or is refused.
TEST(KeyedArchive, DamagedArchivesAreRefusedOrConsistent) {
    const std::vector<Value> seeds = {
        Value(Array{Value(Profile("one"))}),
        Value(Dictionary{{"source", Value("ui")},
                         {"content", Value(Dictionary{{"password", Value("0A1B")}})}}),
        Value("3"),
    };
    for (const Value &seed : seeds) {
        std::optional<Data> good = keyed_archive(seed);
        ASSERT_TRUE(good);
        size_t accepted = 0;
        for (size_t len = 0; len <= good->size(); ++len) {
            auto o = fuzz::keyed_archive_one_input(good->data(), len);
            EXPECT_TRUE(o.consistent) << "cut at " << len;
            accepted += o.accepted ? 1 : 0;
        }
        EXPECT_EQ(accepted, 1u);  // only the whole archive
        for (size_t bit = 0; bit < good->size() * 8; ++bit) {
            Data damaged = *good;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_TRUE(fuzz::keyed_archive_one_input(damaged.data(), damaged.size()).consistent)
                << "bit " << bit;
        }
    }
}

}  // namespace
}  // namespace pelk::ios
