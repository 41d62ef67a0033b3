/*
 * Checks the gateway's HTTP request parsing and the helpers that take a parsed request apart. The
 * parser tests feed raw bytes to parse_http_request and look at its verdict, the request it fills,
 * the count of bytes consumed and the error text. The later tests cover percent decoding, form
 * fields and cookie lookup on their own inputs, without going through the parser. Most are tables
 * of cases, so a new input is usually one more row.
 */
#include "tools/gateway/lib/http_request.h"

#include <gtest/gtest.h>

namespace pelk::gw {
namespace {

// The span only borrows the string's memory, so the string must outlive the parse call and stay
// unchanged during it.
std::span<const uint8_t> as_bytes(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Ends without CRLF on purpose: the "OS=IOS64" that the requests append straight after it becomes
// the tail of the User-Agent value, not a header of its own.
const std::string kBrowser =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/msword, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\nAccept-Language: "
    "zh-cn\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; "
    "NT 5.1; SV1; .NET CLR 2.0.50727)";

TEST(HttpRequestTest, ParsesTheClientsRequests) {
    const std::string get =
        "GET /netextension/netextensionlogin.html?SelectLanguage=0&UserName=a%26b&Password=x&"
        "MacAddress=&JRV_Pelk_AaA=1& HTTP/1.1\r\n" +
        kBrowser + "OS=IOS64\r\nHost: gw.test\r\n\r\n";
    // Its size goes into Content-Length below, so the text can be edited without touching a
    // number.
    const std::string body = "UserName=u&Password=p&MacAddress=&JRV_Pelk_AaA=1&SelectLanguage=0";
    const std::string post = "POST /vt1/login.html HTTP/1.1\r\n" + kBrowser +
                             "OS=IOS64\r\nHost: gw.test\r\nConnection: Keep-Alive\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    struct Case {
        const char *name;
        std::string text;
        std::string method, path, query, body;
    };
    const std::vector<Case> cases = {
        {"login GET", get, "GET", "/netextension/netextensionlogin.html",
         "SelectLanguage=0&UserName=a%26b&Password=x&MacAddress=&JRV_Pelk_AaA=1&", ""},
        {"login POST below a sub path", post, "POST", "/vt1/login.html", "", body},
    };
    for (const Case &c : cases) {
        HttpRequest req;
        size_t consumed = 0;
        std::string error;
        // Fatal, because the checks below mean nothing on a request that was not filled.
        ASSERT_EQ(parse_http_request(as_bytes(c.text), req, consumed, error), HttpParse::kComplete)
            << c.name << ": " << error;
        EXPECT_EQ(consumed, c.text.size()) << c.name;
        EXPECT_EQ(req.method, c.method) << c.name;
        EXPECT_EQ(req.path, c.path) << c.name;
        // The query is expected raw: a%26b keeps its escape and the trailing & stays, since
        // decoding belongs to the form parser.
        EXPECT_EQ(req.query, c.query) << c.name;
        EXPECT_EQ(req.body, c.body) << c.name;
        // Asks in lower case for a header sent as "Host", so the lookup has to ignore case.
        EXPECT_EQ(req.header("host"), "gw.test") << c.name;
        EXPECT_EQ(req.header("User-Agent").value().substr(req.header("User-Agent")->size() - 8),
                  "OS=IOS64")
            << c.name;

        // Every proper prefix is incomplete, never malformed.
        for (size_t len = 0; len < c.text.size(); ++len) {
            // The cuts start at length 0, so empty input also counts as incomplete, and end one
            // byte short of the whole request.
            HttpRequest part;
            EXPECT_EQ(parse_http_request(as_bytes(c.text).first(len), part, consumed, error),
                      HttpParse::kIncomplete)
                << c.name << " cut at " << len;
        }
    }
}

TEST(HttpRequestTest, RefusesMalformedAndOversizedRequests) {
    struct Case {
        const char *name;
        std::string text;
        HttpParse expected;
    };
    // The NUL row passes its length, 29, because a plain C string would end at the NUL. The two
    // length rows carry no body, so the refusal must come from the declared number alone;
    // 18446744073709551615 is 2^64-1, and adding a header size to it in 64 bits would wrap to a
    // small total. The last row exceeds kMaxHttpRequest without a blank line and must be refused
    // instead of waiting for more.
    const std::vector<Case> cases = {
        {"no target", "GET HTTP/1.1\r\n\r\n", HttpParse::kMalformed},
        {"relative target", "GET login.html HTTP/1.1\r\n\r\n", HttpParse::kMalformed},
        {"unknown protocol", "GET / HTTP/2.0\r\n\r\n", HttpParse::kMalformed},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", HttpParse::kMalformed},
        {"bare LF in request line", "GET /a\nX: 1 HTTP/1.1\r\n\r\n", HttpParse::kMalformed},
        {"header without colon", "GET / HTTP/1.1\r\nHost gw\r\n\r\n", HttpParse::kMalformed},
        {"NUL in a header", std::string("GET / HTTP/1.1\r\nHost: g\0w\r\n\r\n", 29),
         HttpParse::kMalformed},
        {"POST without length", "POST /login.html HTTP/1.1\r\nHost: g\r\n\r\nabc",
         HttpParse::kMalformed},
        {"length not a number", "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab",
         HttpParse::kMalformed},
        {"negative length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         HttpParse::kMalformed},
        {"body too large", "POST /x HTTP/1.1\r\nContent-Length: 9000\r\n\r\n",
         HttpParse::kTooLarge},
        {"length overflows", "POST /x HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
         HttpParse::kTooLarge},
        {"header block without end", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpRequest, 'a'),
         HttpParse::kTooLarge},
    };
    for (const Case &c : cases) {
        HttpRequest req;
        size_t consumed = 0;
        std::string error;
        EXPECT_EQ(parse_http_request(as_bytes(c.text), req, consumed, error), c.expected) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Every byte of a good request replaced by each byte of a small set: the
// parser always answers and never reads past what it was given.
TEST(HttpRequestTest, ByteMutationsOfAGoodRequest) {
    const std::string good =
        "POST /modifypw.html HTTP/1.1\r\nHost: 198.18.0.1\r\nContent-Length: 12\r\n"
        "Cookie: SessionID=ab\r\n\r\nOldPassword=";
    // With 104 bytes in the request this makes 832 parses. The '9' also alters the declared
    // length: 12 becomes 92 or 19, more than the 12 body bytes present.
    const char kSubstitutes[] = {'\0', '\r', '\n', ' ', ':', '%', '9', '\xff'};
    for (size_t i = 0; i < good.size(); ++i) {
        for (char sub : kSubstitutes) {
            std::string m = good;
            m[i] = sub;
            HttpRequest req;
            size_t consumed = 0;
            std::string error;
            HttpParse st = parse_http_request(as_bytes(m), req, consumed, error);
            // Other verdicts are accepted as they are, since a changed byte may break the request,
            // leave it short or do no harm.
            if (st == HttpParse::kComplete) {
                EXPECT_LE(consumed, m.size()) << i;
                EXPECT_LE(req.body.size(), m.size()) << i;
            }
        }
    }
}

TEST(PercentDecodeTest, DecodesEveryEscapeAndRefusesBrokenOnes) {
    struct Case {
        const char *in;
        // nullopt means refused, which differs from an empty decoded string.
        std::optional<std::string> out;
    };
    // A plus sign stays a plus and does not become a space. "%-1" guards against number parsing
    // that would accept a sign as the first digit.
    const std::vector<Case> cases = {
        {"plain-._~", "plain-._~"},
        {"a%20b%0D%0A%26%25%23%3D", "a b\r\n&%#="},
        {"%E4%BD%A0", "\xE4\xBD\xA0"},
        {"%00x", std::string("\0x", 2)},
        {"a+b", "a+b"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"%G1", std::nullopt},
        {"ab%2", std::nullopt},
        {"%-1", std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    }
}

TEST(FormTest, SplitsFieldsAndCookies) {
    std::string error;
    // Splitting has to come before decoding: decoded first, a%26b would turn into a&b and break
    // into two fields. The doubled and the trailing & must not fail the parse.
    auto f = parse_form("VTID=3&SelectLanguage=2&&UserName=a%26b&Flag&", error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(form_value(*f, "VTID"), "3");
    EXPECT_EQ(form_value(*f, "UserName"), "a&b");
    // A name without "=" is present with an empty value, unlike a missing name, which gives
    // nullopt.
    EXPECT_EQ(form_value(*f, "Flag"), "");
    EXPECT_EQ(form_value(*f, "Missing"), std::nullopt);
    // One broken escape fails the whole form.
    EXPECT_FALSE(parse_form("a=%zz", error));

    struct Case {
        const char *cookie;
        const char *name;
        std::optional<std::string> value;
    };
    // Pairs inside the cookie are separated by &, and a closing semicolon is not part of the
    // value. Names must match whole: SessionID is not found inside JRV_SessionID.
    const std::vector<Case> cases = {
        {"JRV_SessionID=abc", "JRV_SessionID", "abc"},
        {"UserID=5&JRV_SessionID=abc;", "JRV_SessionID", "abc"},
        {"UserID=5&JRV_SessionID=abc;", "UserID", "5"},
        {"SessionID=xyz", "SessionID", "xyz"},
        {"JRV_SessionID=abc", "SessionID", std::nullopt},
        {"", "JRV_SessionID", std::nullopt},
    };
    for (const Case &c : cases) {
        HttpRequest req;
        req.headers = {{"Cookie", c.cookie}};
        EXPECT_EQ(cookie_value(req, c.name), c.value) << c.cookie << " / " << c.name;
    }
}

}  // namespace
}  // namespace pelk::gw
