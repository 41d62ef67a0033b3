// Null-tolerant string helpers and the dotted-decimal form of IPv4 addresses.
#include "platform/safec/safec.h"

#include <cstring>

namespace {

// Size of the buffer VOS_IpAddrToStr writes: "255.255.255.255" and a terminator.
constexpr size_t kIpTextSize = 16;

// Case folding knows only the ASCII letters; bytes above 0x7F stay as they are.
int8_t fold(char c) {
    return VOS_CharToLower(static_cast<unsigned char>(c));
}

}  // namespace

size_t VOS_StrLen(const char *text) {
    return text == nullptr ? 0 : std::strlen(text);
}

// Looks only at the low 8 bits of ch, so 0x141 counts as 'A'.
int VOS_CharIsUpper(int ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') ? 1 : 0;
}

// The result is signed: bytes above 0x7F come back negative, for example 0xC4 as -60. Comparisons
// built on it inherit that order.
int8_t VOS_CharToLower(int ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (VOS_CharIsUpper(c) != 0) {
        return static_cast<int8_t>(c - 'A' + 'a');
    }
    return static_cast<int8_t>(c);
}

int VOS_StrCmp(const char *a, const char *b) {
    // Two nulls are equal. A single null gives 1 on whichever side it stands, so the result then
    // tells "different" and not an order.
    if (a == nullptr || b == nullptr) {
        return (a == b) ? 0 : 1;
    }
    return std::strcmp(a, b);
}

int VOS_StrNCmp(const char *a, const char *b, size_t n) {
    if (a == nullptr || b == nullptr) {
        return (a == b) ? 0 : 1;
    }
    return std::strncmp(a, b, n);
}

int VOS_StrICmp(const char *a, const char *b) {
    if (a == b) {
        return 0;
    }
    // Null sorts before any string here; two nulls were already found equal by the pointer
    // comparison.
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    for (;; ++a, ++b) {
        const int8_t c = fold(*a);
        const int8_t d = fold(*b);
        if (c != d) {
            // Folded bytes are signed, so those above 0x7F sort before the ASCII letters and even
            // before the end of a string, unlike with strcmp.
            return c - d;
        }
        if (c == 0) {
            return 0;
        }
    }
}

int VOS_StrNiCmp(const char *a, const char *b, size_t n) {
    // A null on either side gives 0, the same answer as for equal strings, whereas VOS_StrICmp
    // tells them apart.
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    int c = 0;
    int d = 0;
    while (n > 0) {
        c = static_cast<int8_t>(*a++);
        d = static_cast<int8_t>(*b++);
        // The end of either string stops the loop with the raw bytes in c and d, so a shorter
        // string differs from a longer one and two ends give 0.
        if (c == 0 || d == 0) {
            break;
        }
        --n;
        // Folding is needed only when the raw bytes differ. If they match after folding, c and d
        // are equal again, so running out of n leaves a difference of 0.
        if (c != d) {
            c = VOS_CharToLower(c);
            d = VOS_CharToLower(d);
            if (c != d) {
                break;
            }
        }
    }
    // Two int8_t values differ by at most 255, so narrowing cannot turn a mismatch into 0.
    return static_cast<int8_t>(c - d);
}

int VOS_MemCmp(const void *a, const void *b, size_t n) {
    // Null gives 0, so callers that must tell a missing buffer from equal contents have to check
    // beforehand.
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    return std::memcmp(a, b, n);
}

char *VOS_StrChr(const char *text, int ch) {
    if (text == nullptr) {
        return nullptr;
    }
    return const_cast<char *>(std::strchr(text, static_cast<char>(ch)));
}

char *VOS_StrStr(const char *text, const char *pattern) {
    if (text == nullptr || pattern == nullptr) {
        return nullptr;
    }
    return const_cast<char *>(std::strstr(text, pattern));
}

// Copies at most destSize bytes: with destSize 4 and length 10, 4 bytes are copied and dest is
// still returned. A non-null result therefore does not prove that the whole source was copied.
void *VOS_MemCpy_Safe(void *dest, size_t destSize, const void *src, size_t length) {
    if (dest == nullptr || src == nullptr || destSize == 0) {
        return nullptr;
    }
    if (length == 0) {
        return dest;
    }
    // memmove: callers sometimes shift data inside one buffer.
    std::memmove(dest, src, length < destSize ? length : destSize);
    return dest;
}

char *VOS_StrNCpy_Safe(char *dest, size_t destSize, const char *src, size_t length) {
    // A size of 0 gives null even for a valid dest, while a null source or a length of 0 returns
    // dest untouched.
    if (destSize == 0) {
        return nullptr;
    }
    if (length == 0 || dest == nullptr || src == nullptr) {
        return dest;
    }
    // Like strncpy: no terminator when the source is at least that long.
    std::strncpy(dest, src, length < destSize ? length : destSize);
    return dest;
}

char *VOS_IpAddrToStr(uint32_t address, char *buffer) {
    if (buffer == nullptr) {
        return nullptr;
    }
    (void)VOS_sprintf_s(buffer, kIpTextSize, "%d.%d.%d.%d", static_cast<int>(address >> 24),
                        static_cast<int>((address >> 16) & 0xff),
                        static_cast<int>((address >> 8) & 0xff), static_cast<int>(address & 0xff));
    return buffer;
}

int VOS_StrToIpAddr(const char *text, uint32_t *address) {
    if (text == nullptr || address == nullptr || text[0] == '\0') {
        return -1;
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t len = std::strlen(text);
    // Rejects a dot at either end. Together with after_dot below, this gives every part at least
    // one digit.
    if (!is_digit(text[0]) || !is_digit(text[len - 1])) {
        return -1;
    }
    uint32_t part = 0;
    int dots = 0;
    bool after_dot = false;
    *address = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (is_digit(*p)) {
            part = part * 10 + static_cast<uint32_t>(*p - '0');
            // Checking after each digit keeps part at 255 or less before the next multiplication,
            // so it cannot overflow however long the text is. Leading zeros pass and stay decimal:
            // "010" is 10.
            if (part > 255) {
                return -1;
            }
            after_dot = false;
            continue;
        }
        // Refuses any other character, a fourth dot, and two dots in a row as in "1..2".
        if (*p != '.' || dots == 3 || after_dot) {
            return -1;
        }
        ++dots;
        after_dot = true;
        *address = (*address << 8) + part;
        part = 0;
    }
    if (dots != 3) {
        return -1;
    }
    *address = (*address << 8) + part;
    return 0;
}
