// Text of a certificate name entry: string types, GBK conversion, bounds.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/gateway/netc/netc_ssl.h"
#include "sdk/gateway/tests/netc/netc_test_util.h"

using namespace netc_test;

namespace {

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new EngineEnv);

// Lets unique_ptr release the name through OpenSSL's own free function; plain delete must not be
// used on an X509_NAME.
struct NameFree {
    void operator()(X509_NAME *n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

struct Entry {
    int nid;
    int type;  // MBSTRING_* or a V_ASN1_* string type taken as raw bytes
    std::string bytes;
};

// Builds a name whose entries keep the order of the vector: position -1 appends and set 0 gives
// each entry a set of its own. The case with two common names depends on that order, since it
// expects the later one.
NamePtr name_of(const std::vector<Entry> &entries) {
    NamePtr name(X509_NAME_new());
    for (const auto &e : entries) {
        // The length is passed explicitly, so bytes with embedded zeros, such as the four of
        // "\0G\0W", go in whole.
        X509_NAME_ENTRY *entry = X509_NAME_ENTRY_create_by_NID(
            nullptr, e.nid, e.type, reinterpret_cast<const unsigned char *>(e.bytes.data()),
            static_cast<int>(e.bytes.size()));
        X509_NAME_add_entry(name.get(), entry, -1, 0);
        // The name has stored its own copy of the entry, so this one has to be freed here or it
        // would leak.
        X509_NAME_ENTRY_free(entry);
    }
    return name;
}

// "网关根" in each encoding.
const std::string kUtf8 = "\xE7\xBD\x91\xE5\x85\xB3\xE6\xA0\xB9";
// Two bytes per character, high byte first: six bytes for the three characters, against nine in
// UTF-8.
const std::string kBmp = std::string("\x7F\x51\x51\x73\x68\x39", 6);
const std::string kGbk = "\xCD\xF8\xB9\xD8\xB8\xF9";

TEST(IssuerText, StringTypesAndBounds) {
    // The fill is not zero, so that a byte left alone can be told from one that was cleared or
    // holds the terminator.
    constexpr char kFill = 0x5A;
    struct Case {
        const char *name;
        std::vector<Entry> entries;
        uint32_t out_size;
        uint32_t result;
        std::string expected;  // the bytes before the terminator
        bool cleared;          // out_size - 1 bytes cleared instead
        bool untouched;        // nothing written
    };
    // The bounds cases turn on the terminator. With an out_size of 6, "abcde" takes five bytes
    // plus the terminator and just fits; "abcdef" would need seven, so the result is still 0 but
    // the text is dropped and the buffer cleared.
    const std::vector<Case> cases = {
        {"UTF8String", {{NID_commonName, V_ASN1_UTF8STRING, kUtf8}}, 64, 0, kGbk, false, false},
        {"BMPString", {{NID_commonName, V_ASN1_BMPSTRING, kBmp}}, 64, 0, kGbk, false, false},
        {"BMPString ASCII",
         {{NID_commonName, V_ASN1_BMPSTRING, std::string("\0G\0W", 4)}},
         64,
         0,
         "GW",
         false,
         false},
        {"PrintableString as it is",
         {{NID_commonName, V_ASN1_PRINTABLESTRING, "Gateway CA"}},
         64,
         0,
         "Gateway CA",
         false,
         false},
        {"last of several entries",
         {{NID_commonName, V_ASN1_UTF8STRING, "first"},
          {NID_organizationName, V_ASN1_UTF8STRING, "org"},
          {NID_commonName, V_ASN1_UTF8STRING, "last"}},
         64,
         0,
         "last",
         false,
         false},
        {"no such entry",
         {{NID_organizationName, V_ASN1_UTF8STRING, "org"}},
         64,
         0,
         "",
         false,
         true},
        {"just fits", {{NID_commonName, V_ASN1_UTF8STRING, "abcde"}}, 6, 0, "abcde", false, false},
        {"one too long", {{NID_commonName, V_ASN1_UTF8STRING, "abcdef"}}, 6, 0, "", true, false},
        {"longer than 80 bytes",
         {{NID_commonName, V_ASN1_UTF8STRING, std::string(200, 'n')}},
         256,
         0,
         std::string(200, 'n'),
         false,
         false},
        {"UTF-8 that is not",
         {{NID_commonName, V_ASN1_UTF8STRING, "\xC3("}},
         64,
         1,
         "",
         false,
         false},
        {"BMP character without GBK code",
         {{NID_commonName, V_ASN1_BMPSTRING, std::string("\xD8\x00", 2)}},
         64,
         1,
         "",
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NamePtr name = name_of(c.entries);
        // Eight guard bytes follow the size the function is told about; the loop at the end of the
        // case checks that they keep the fill.
        std::vector<char> out(c.out_size + 8, kFill);
        EXPECT_EQ(NETC_SSL_X509ExtratTextByNID(name.get(), NID_commonName, out.data(), c.out_size),
                  c.result);
        // For a failing conversion only the result is compared; the expected text of those cases
        // is not used.
        if (c.result != 0) {
            continue;
        }
        // A missing entry also gives 0, so the result alone does not tell a caller whether text
        // was written. Only the unchanged buffer shows it.
        if (c.untouched) {
            EXPECT_EQ(out[0], kFill);
        } else if (c.cleared) {
            // Clearing stops one byte short of the size: with an out_size of 6, bytes 0 to 4 are
            // zero and byte 5 keeps the fill.
            EXPECT_EQ(std::string(out.data(), c.out_size - 1), std::string(c.out_size - 1, '\0'));
            EXPECT_EQ(out[c.out_size - 1], kFill);
        } else {
            EXPECT_EQ(std::string(out.data(), c.expected.size()), c.expected);
            EXPECT_EQ(out[c.expected.size()], '\0');
        }
        for (size_t i = c.out_size; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kFill) << "written past the buffer at " << i;
        }
    }
}

// Each call leaves out one argument while the others stay usable, so every check is reached on its
// own: no name, no buffer, a size of 0.
TEST(IssuerText, MissingArguments) {
    NamePtr name = name_of({{NID_commonName, V_ASN1_UTF8STRING, "x"}});
    char out[8];
    EXPECT_EQ(NETC_SSL_X509ExtratTextByNID(nullptr, NID_commonName, out, sizeof(out)), 1u);
    EXPECT_EQ(NETC_SSL_X509ExtratTextByNID(name.get(), NID_commonName, nullptr, 8), 1u);
    EXPECT_EQ(NETC_SSL_X509ExtratTextByNID(name.get(), NID_commonName, out, 0), 1u);
    EXPECT_EQ(NETC_SSL_X509_ASN1_STRING_print(nullptr, nullptr), 1u);
}

// Bytes are swapped in place pair by pair, and an odd last byte stays where it is: "abc" becomes
// "bac". The empty string covers a length of 0.
TEST(IssuerText, EndianSwap) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "bac"}, {"abcd", "badc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string bytes = c.in;
        NETC_ChangeEndianOrder(reinterpret_cast<uint8_t *>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(bytes, c.out);
    }
}

}  // namespace
