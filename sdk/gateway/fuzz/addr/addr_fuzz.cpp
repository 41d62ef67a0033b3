/*
 * Runs one address text through the gateway address parsers and checks both what each one writes
 * and whether their answers agree. address_text first asks CAUTH_CheckGatewayText for its verdict
 * and holds the later results against it. Output goes into Field objects, whose fill pattern shows
 * missing terminators and writes past the end. Names are looked up in table_resolve, so a result
 * depends on the text alone.
 */
#include "sdk/gateway/fuzz/addr/addr_fuzz.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fuzz/kit/fuzz_check.h"
#include "sdk/gateway/addr/cauth_addr.h"
#include "sdk/gateway/fuzz/kit/gateway_fuzz_env.h"

namespace addr_fuzz {

namespace {

// Texts past the 256-byte limit are refused; a little more than that is
// enough to reach every length check.
constexpr size_t kMaxText = 300;
constexpr size_t kGuard = 32;
// Not zero, so a field that a parser never wrote has no terminator and fails check_text.
constexpr char kFill = '\x5A';

// One output field and the guard behind it.
struct Field {
    std::vector<char> bytes = std::vector<char>(CAUTH_ADDR_TEXT_SIZE + kGuard, kFill);

    char *data() { return bytes.data(); }
    // The guard keeps its fill. A cleared field passes check_text even if the call wrote nothing,
    // which a filled one would not.
    void clear() { std::memset(bytes.data(), 0, CAUTH_ADDR_TEXT_SIZE); }
    bool untouched() const {
        for (size_t i = 0; i < CAUTH_ADDR_TEXT_SIZE; ++i) {
            if (bytes[i] != kFill) {
                return false;
            }
        }
        return true;
    }
    // Nothing behind the field changed and the field holds a terminated text.
    void check() const {
        // Only the guard is compared here; the terminator is looked for in check_text.
        for (size_t i = CAUTH_ADDR_TEXT_SIZE; i < bytes.size(); ++i) {
            PELK_FUZZ_CHECK(bytes[i] == kFill);
        }
    }
    void check_text() const {
        check();
        PELK_FUZZ_CHECK(strnlen(bytes.data(), CAUTH_ADDR_TEXT_SIZE) < CAUTH_ADDR_TEXT_SIZE);
    }
    bool empty() const { return bytes[0] == '\0'; }
};

// Every name resolves to 198.18.0.20, except names starting with "v6" (an
// IPv6 entry, which the parsers must refuse), "x" (unknown) and "m" (a
// dozen addresses, some twice: more than a list keeps).
struct hostent *table_resolve(const char *name, void * /*unused*/) {
    constexpr size_t kMany = 12;
    // The returned entry points into these arrays, so they have to outlive the call. The next
    // lookup on the same thread overwrites them.
    thread_local unsigned char address[kMany][16];
    thread_local char *list[kMany + 1];
    thread_local struct hostent entry;
    if (name[0] == 'x') {
        return nullptr;
    }
    const bool v6 = std::strncmp(name, "v6", 2) == 0;
    const size_t count = name[0] == 'm' ? kMany : 1;
    for (size_t i = 0; i < count; ++i) {
        const std::string text = count == 1 ? "198.18.0.20" : "198.18.5." + std::to_string(i / 2);
        PELK_FUZZ_CHECK(
            inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? "2001:db8::1" : text.c_str(), address[i]) == 1);
        list[i] = reinterpret_cast<char *>(address[i]);
    }
    list[count] = nullptr;
    entry = {};
    entry.h_addrtype = v6 ? AF_INET6 : AF_INET;
    entry.h_length = v6 ? 16 : 4;
    entry.h_addr_list = list;
    return &entry;
}

}  // namespace

int address_text(const uint8_t *data, size_t size) {
    gateway_fuzz::setup();
    // The initializer of a static runs once, so the resolver is installed by the first input and
    // stays for the rest.
    static const bool resolver = [] {
        cauth_set_resolver(&table_resolve);
        return true;
    }();
    (void)resolver;
    const auto *chars = reinterpret_cast<const char *>(data);
    // The input has no terminator of its own, so the search for a zero byte is bounded by its
    // size; the string copy adds the terminator the parsers rely on.
    const std::string text(chars, strnlen(chars, size < kMaxText ? size : kMaxText));
    const char *t = text.c_str();
    const bool refused = CAUTH_CheckGatewayText(t) != 0;

    Field host;
    Field port;
    const uint32_t split = CAUTH_GetIPInfoAndPort(t, host.data(), port.data());
    if (split == 0) {
        host.check_text();
        port.check_text();
        PELK_FUZZ_CHECK(!refused && !host.empty() && !port.empty());
    } else {
        // A failed split must not leave half a result: both fields still hold the fill pattern.
        PELK_FUZZ_CHECK(host.untouched() && port.untouched());
    }

    (void)CAUTH_CheckIPStrPointNum(t);
    uint32_t flag = 0;
    if (CAUTH_CheckVALID_IPAddress(t, &flag) == 0) {
        PELK_FUZZ_CHECK(split == 0 && flag == 0);
    }
    PELK_FUZZ_CHECK(flag <= 1);
    const bool public_vt = CAUTH_CheckIsPublicVT(t) == 0;
    // A slash anywhere counts, also behind the port as in "h:443/x".
    PELK_FUZZ_CHECK(public_vt == (text.find('/') != std::string::npos));

    Field sub;
    sub.clear();
    if (CAUTH_GetSubDoMainFormPublicVT(t, sub.data()) == 0) {
        PELK_FUZZ_CHECK(!refused && public_vt);
        sub.check_text();
        PELK_FUZZ_CHECK(sub.empty() || sub.bytes[0] == '/');
    } else {
        sub.check();
    }

    Field name;
    const uint32_t named = CAUTH_GetHostNameFromDoMain(t, name.data());
    name.check_text();
    // This field is terminated on failure too, and then it must be empty.
    PELK_FUZZ_CHECK(named == 0 || name.empty());
    PELK_FUZZ_CHECK(!refused || (named == 1 && name.empty()));

    Field url;
    (void)CAUTH_ParseUrl(t, url.data());
    url.check_text();
    PELK_FUZZ_CHECK(!refused || url.empty());

    Field target;
    (void)CAUTH_GetPraseDoMain(t, target.data());
    target.check_text();
    PELK_FUZZ_CHECK(!refused || target.empty());

    Field listed;
    CauthAddrList addresses;
    // If the call left uiCount unwritten, it would read 0xA5A5A5A5 and fail the limit check below.
    std::memset(&addresses, 0xA5, sizeof addresses);
    const uint32_t listed_rc = CAUTH_GetPraseDoMainList(t, listed.data(), &addresses);
    listed.check_text();
    // The list variant must pick the same target text as the single one.
    PELK_FUZZ_CHECK(std::strcmp(listed.data(), target.data()) == 0);
    PELK_FUZZ_CHECK(addresses.uiCount <= CAUTH_ADDR_LIST_MAX);
    PELK_FUZZ_CHECK(!refused || (listed_rc == 1 && addresses.uiCount == 0));
    for (uint32_t i = 0; i < addresses.uiCount; ++i) {
        // Compares each address with those before it; the doubled entries of the "m" names put
        // this to the test.
        for (uint32_t j = 0; j < i; ++j) {
            PELK_FUZZ_CHECK(addresses.auiAddr[i] != addresses.auiAddr[j]);
        }
    }

    Field jrv_host;
    jrv_host.clear();
    // Marks the port as unwritten: a failed parse must leave the -7 in place.
    int32_t jrv_port = -7;
    if (JRV_ParseUrl(t, jrv_host.data(), &jrv_port) == 0) {
        PELK_FUZZ_CHECK(!refused);
        jrv_host.check_text();
    } else {
        PELK_FUZZ_CHECK(jrv_port == -7);
        jrv_host.check();
    }
    return split == 0 ? 1 : 0;
}

}  // namespace addr_fuzz
