// Requests as the client lays them out, for driving the gateway in tests.
// Values are percent-encoded for every byte outside A-Z a-z 0-9 - . _ ~.
#pragma once

#include <cstdint>
#include <string>

namespace pelk::gw::test {

inline const std::string kBrowserHeaders =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/msword, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\nAccept-Language: "
    "zh-cn\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; "
    "NT 5.1; SV1; .NET CLR 2.0.50727)";
inline const std::string kOsLine = "OS=IOS64\r\n";

// Any byte outside the unreserved set becomes a percent sign and two upper-case hex digits, so an
// & or = inside a value cannot be read as a field separator. "Secret-1" passes unchanged, a space
// (0x20) becomes %20 and a percent sign itself becomes %25.
inline std::string encode(const std::string &v) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : v) {
        // Where char is signed, a byte such as 0xE4 would be negative, and the shift and mask
        // below need the value 228 to pick E and 4.
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The prefix in sub goes in as given, unencoded, so it has to be empty or start with a slash, as
// in "/vt1". kBrowserHeaders has no line break at its end, so kOsLine continues the User-Agent
// line and supplies the break before Host.
inline std::string login_get(const std::string &user, const std::string &password,
                             const std::string &sub = "") {
    return "GET " + sub +
           "/netextension/netextensionlogin.html?SelectLanguage=0&UserName=" + encode(user) +
           "&Password=" + encode(password) + "&MacAddress=&JRV_Pelk_AaA=1& HTTP/1.1\r\n" +
           kBrowserHeaders + kOsLine + "Host: gw.test\r\n\r\n";
}

// The body is built first because Content-Length has to count the bytes after encoding: a
// one-character password "&" adds three.
inline std::string login_post(const std::string &user, const std::string &password,
                              const std::string &sub = "") {
    std::string body = "UserName=" + encode(user) + "&Password=" + encode(password) +
                       "&MacAddress=&JRV_Pelk_AaA=1&SelectLanguage=0&VerificationCode=&"
                       "VerificationCodeId=&aaa=1";
    return "POST " + sub + "/login.html HTTP/1.1\r\n" + kBrowserHeaders + kOsLine +
           "Host: gw.test\r\nConnection: Keep-Alive\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Starts with the line break that ends the caller's Host line and leaves its own line open, so the
// caller must add the blank line. With user 5 and sid "ab", a random_id of 0 gives
// "UserID=5&JRV_SessionID=ab;", while any other value leaves the user out.
inline std::string session_cookie(uint32_t user_id, uint32_t random_id, const std::string &sid) {
    return random_id != 0
               ? "\r\nCookie: JRV_SessionID=" + sid
               : "\r\nCookie: UserID=" + std::to_string(user_id) + "&JRV_SessionID=" + sid + ";";
}

inline std::string logout(uint32_t vtid, uint32_t user_id, uint32_t random_id,
                          const std::string &sid) {
    std::string q = "VTID=" + std::to_string(vtid);
    // The user id travels once in either form: in the query when random_id is set, otherwise in
    // the cookie from session_cookie.
    if (random_id != 0) {
        q += "&UserID=" + std::to_string(user_id) + "&SessionID=" + std::to_string(random_id);
    }
    return "GET /logout.html?" + q + "&SelectLanguage=2& HTTP/1.1\r\n" + kBrowserHeaders + kOsLine +
           "Host: 198.18.0.1" + session_cookie(user_id, random_id, sid) + "\r\n\r\n";
}

inline std::string sms(uint32_t vtid, uint32_t user_id, uint32_t random_id, const std::string &sid,
                       const std::string &code) {
    std::string q = "VTID=" + std::to_string(vtid);
    if (random_id != 0) {
        q += "&UserID=" + std::to_string(user_id) + "&SessionID=" + std::to_string(random_id);
    }
    // The code is encoded like a password, while the ids are plain decimal digits and need no
    // encoding.
    return "GET /checkrdsverificationcode.html?" + q + "&SMSCode=" + encode(code) +
           "&SelectLanguage=2& HTTP/1.1\r\n" + kBrowserHeaders + kOsLine + "Host: 198.18.0.1" +
           session_cookie(user_id, random_id, sid) + "\r\n\r\n";
}

// Builds its cookie itself, since with a nonzero random_id the name is SessionID, not the
// JRV_SessionID that session_cookie writes.
inline std::string modify_password(uint32_t user_id, uint32_t random_id, const std::string &sid,
                                   const std::string &old_pw, const std::string &new_pw,
                                   const std::string &renew_pw) {
    std::string body = "OldPassword=" + encode(old_pw) + "&NewPassword=" + encode(new_pw) +
                       "&ReNewPassword=" + encode(renew_pw) + "&";
    std::string cookie;
    if (random_id != 0) {
        // The ids go into the body here, so this must happen before body.size() is taken for
        // Content-Length.
        body +=
            "UserID=" + std::to_string(user_id) + "&SessionID=" + std::to_string(random_id) + "&";
        cookie = "\r\nCookie: SessionID=" + sid;
    } else {
        cookie = "\r\nCookie: UserID=" + std::to_string(user_id) + "&JRV_SessionID=" + sid + ";";
    }
    return "POST /modifypw.html HTTP/1.1\r\n"
           "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/msword, "
           "application/vnd.ms-excel, application/vnd.ms-powerpoint, */*\r\nUser-Agent: "
           "JRV3000\r\nHost: 198.18.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + cookie + "\r\n\r\n" + body;
}

}  // namespace pelk::gw::test
