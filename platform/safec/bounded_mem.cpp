// Bounded memory and string primitives and their reporting VOS_ wrappers.
#include "platform/safec/safec.h"

#include <cstring>

using namespace pelk::safec;

namespace {

// Strings up to this size (terminator included) are copied byte by byte; a
// block copy only pays off above it.
constexpr size_t kSmallStringCopy = 12;

// Addresses are compared as integers because the language gives no dependable order or distance
// for pointers into different objects.
uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// [d, d + n) and [s, s + n) overlap; equal starts are not an overlap because
// the call then has nothing to do.
bool ranges_overlap(const void *d, const void *s, size_t n) {
    const uintptr_t a = addr(d);
    const uintptr_t b = addr(s);
    // The test uses the distance between the starts instead of computing an end address, so a
    // large n cannot wrap around. With d at 100 and s at 104, n = 5 overlaps (4 < 5) while n = 4
    // only touches.
    return (a < b && b - a < n) || (b < a && a - b < n);
}

// Callers run this check before any failure path that writes, since those paths trust destMax as
// the real size of the buffer.
bool capacity_bad(size_t destMax) {
    return destMax == 0 || destMax > kMaxSize;
}

// Zeroes all destMax bytes, not just the count requested, so dest must be non-null and the
// capacity already accepted.
int clear_and_fail(void *dest, size_t destMax, int code) {
    std::memset(dest, 0, destMax);
    return code;
}

// Only the first byte changes; the rest of the buffer keeps its old content. Needs a non-null
// strDest and a capacity of at least 1.
int empty_and_fail(char *strDest, int code) {
    strDest[0] = '\0';
    return code;
}

}  // namespace

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count) {
    // Common case first: everything valid and no overlap.
    if (dest != nullptr && src != nullptr && !capacity_bad(destMax) && count <= destMax &&
        !ranges_overlap(dest, src, count)) {
        // Equal pointers get this far because ranges_overlap does not count them as overlapping,
        // and std::memcpy must not be called on them.
        if (count != 0 && dest != src) {
            std::memcpy(dest, src, count);
        }
        return kOk;
    }
    // The failed condition is now sorted into its cause. Capacity comes first, so a null dest with
    // destMax 0 reports kErrRange, and neither this exit nor the next touches memory.
    if (capacity_bad(destMax)) {
        return kErrRange;
    }
    if (dest == nullptr) {
        return kErrInvalid;
    }
    if (src == nullptr) {
        return clear_and_fail(dest, destMax, kErrInvalidReset);
    }
    if (count > destMax) {
        return clear_and_fail(dest, destMax, kErrRangeReset);
    }
    // Overlap is the only cause left. The clearing also wipes any source bytes that lie within
    // dest's destMax bytes.
    return clear_and_fail(dest, destMax, kErrOverlapReset);
}

// Makes the same checks in the same order as memcpy_s, but has no overlap error because
// std::memmove copies overlapping ranges correctly.
int memmove_s(void *dest, size_t destMax, const void *src, size_t count) {
    if (capacity_bad(destMax)) {
        return kErrRange;
    }
    if (dest == nullptr) {
        return kErrInvalid;
    }
    if (src == nullptr) {
        return clear_and_fail(dest, destMax, kErrInvalidReset);
    }
    if (count > destMax) {
        return clear_and_fail(dest, destMax, kErrRangeReset);
    }
    if (count != 0 && dest != src) {
        std::memmove(dest, src, count);
    }
    return kOk;
}

int memset_s(void *dest, size_t destMax, int c, size_t count) {
    if (capacity_bad(destMax)) {
        return kErrRange;
    }
    if (dest == nullptr) {
        return kErrInvalid;
    }
    // An oversized count still fills the whole buffer with c, not with zeros, before failing:
    // destMax 8 and count 10 set 8 bytes and return kErrRangeReset.
    if (count > destMax) {
        std::memset(dest, c, destMax);
        return kErrRangeReset;
    }
    std::memset(dest, c, count);
    return kOk;
}

int strcpy_s(char *strDest, size_t destMax, const char *strSrc) {
    if (capacity_bad(destMax)) {
        return kErrRange;
    }
    if (strDest == nullptr) {
        return kErrInvalid;
    }
    if (strSrc == nullptr) {
        return empty_and_fail(strDest, kErrInvalidReset);
    }
    // A source without a terminator in the first destMax bytes cannot fit;
    // the bounded scan also keeps an unterminated source from being overread.
    const size_t len = strnlen(strSrc, destMax);
    // With destMax 4, "abc" gives len 3 and fits with its terminator, while "abcd" gives len 4 and
    // is refused.
    if (len == destMax) {
        return empty_and_fail(strDest, kErrRangeReset);
    }
    if (strDest == strSrc) {
        return kOk;
    }
    // Only the len + 1 bytes really copied are tested, so buffers whose unused tails overlap are
    // accepted.
    if (ranges_overlap(strDest, strSrc, len + 1)) {
        return empty_and_fail(strDest, kErrOverlapReset);
    }
    if (len + 1 <= kSmallStringCopy) {
        for (size_t i = 0; i <= len; ++i) {
            strDest[i] = strSrc[i];
        }
    } else {
        std::memcpy(strDest, strSrc, len + 1);
    }
    return kOk;
}

// Copies at most count characters and then terminates, without padding the rest as strncpy does. A
// result that does not fit is an error, never a silent truncation to destMax.
int strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count) {
    if (capacity_bad(destMax)) {
        return kErrRange;
    }
    if (strDest == nullptr) {
        return kErrInvalid;
    }
    if (strSrc == nullptr) {
        return empty_and_fail(strDest, kErrInvalidReset);
    }
    if (count > kMaxSize) {
        return empty_and_fail(strDest, kErrRangeReset);
    }
    if (count == 0) {
        strDest[0] = '\0';
        return kOk;
    }
    // Only the first count bytes of the source matter, so the scan stops
    // there: a source that is not terminated within count is still safe.
    const size_t n = strnlen(strSrc, count);
    // The smaller of source length and count decides: with destMax 4, "abcdef" fits for count 3 (n
    // = 3) but fails for count 4 (n = 4).
    if (n + 1 > destMax) {
        return empty_and_fail(strDest, kErrRangeReset);
    }
    // The extra byte stands for the terminator, so a destination starting exactly n bytes after
    // the source is refused too.
    if (ranges_overlap(strDest, strSrc, n + 1)) {
        return empty_and_fail(strDest, kErrOverlapReset);
    }
    if (strDest != strSrc && n != 0) {
        std::memcpy(strDest, strSrc, n);
    }
    // Written even when both pointers are equal, which shortens the string in place: "hello" with
    // count 2 becomes "he".
    strDest[n] = '\0';
    return kOk;
}

int strcat_s(char *strDest, size_t destMax, const char *strSrc) {
    if (capacity_bad(destMax)) {
        return kErrRange;
    }
    if (strDest == nullptr) {
        return kErrInvalid;
    }
    if (strSrc == nullptr) {
        return empty_and_fail(strDest, kErrInvalidReset);
    }
    // The overlap is detected while working: a destination below the source
    // fails when the scan or the copy reaches the source's first byte, a
    // source below the destination when the copy's read position reaches the
    // destination's first byte.
    const bool dest_below = addr(strDest) < addr(strSrc);
    char *d = strDest;
    size_t avail = destMax;
    // Leaves d on the existing terminator and avail as the bytes from there to the end. "abc" in 8
    // bytes gives avail 5, room for four characters and a terminator.
    while (avail > 0) {
        if (dest_below && d == strSrc) {
            return empty_and_fail(strDest, kErrOverlapReset);
        }
        if (*d == '\0') {
            break;
        }
        ++d;
        --avail;
    }
    // No terminator within destMax means the destination does not hold a string to append to.
    if (avail == 0) {
        return empty_and_fail(strDest, kErrInvalidReset);
    }
    const char *s = strSrc;
    while (avail > 0) {
        // Tested before each write, so the source is not overwritten while it is still being read.
        // Equal pointers fail here on the first pass.
        if ((dest_below && d == strSrc) || (!dest_below && s == strDest)) {
            return empty_and_fail(strDest, kErrOverlapReset);
        }
        const char ch = *s++;
        *d++ = ch;
        if (ch == '\0') {
            return kOk;
        }
        --avail;
    }
    // Space ran out before the source's terminator. Part of it has already been appended, so the
    // whole string is dropped, including its original text.
    return empty_and_fail(strDest, kErrRangeReset);
}

// Splits the string in place. A non-null strToken starts a new scan, while null resumes from
// *context, so all progress lives with the caller and separate scans do not disturb each other.
char *strtok_s(char *strToken, const char *strDelimit, char **context) {
    if (context == nullptr || strDelimit == nullptr) {
        return nullptr;
    }
    char *s = strToken != nullptr ? strToken : *context;
    if (s == nullptr) {
        return nullptr;
    }
    auto is_delim = [strDelimit](char c) {
        for (const char *p = strDelimit; *p != '\0'; ++p) {
            if (*p == c) {
                return true;
            }
        }
        return false;
    };
    // Skipping leading delimiters means a run of them never produces an empty token.
    while (*s != '\0' && is_delim(*s)) {
        ++s;
    }
    // The saved position stays on the terminator, so further calls with a null strToken keep
    // returning null.
    if (*s == '\0') {
        *context = s;
        return nullptr;
    }
    char *token = s;
    // The terminator needs its own test because is_delim never matches it.
    while (*s != '\0' && !is_delim(*s)) {
        ++s;
    }
    // The delimiter is overwritten to end the token. For "a,b" the first call returns "a" and
    // saves the position of "b"; the second returns "b" and saves the terminator.
    if (*s != '\0') {
        *s = '\0';
        *context = s + 1;
    } else {
        *context = s;
    }
    return token;
}

// ---- Wrappers -------------------------------------------------------------

namespace {

const void *fn_addr(auto *fn) {
    return reinterpret_cast<const void *>(fn);
}

}  // namespace

// Reports after memcpy_s has finished, so on the reset errors dest is already cleared by then. The
// caller gets the code unchanged.
int VOS_memcpy_s(void *dest, size_t destMax, const void *src, size_t count) {
    const int ret = memcpy_s(dest, destMax, src, count);
    if (ret != kOk) {
        vosSafeFuncErrnoProc(
            fn_addr(&VOS_memcpy_s), static_cast<uint32_t>(ret),
            "[Brenvo-%s]: input invalid: dest: %p, destMax: %lu, src: %p, count: %lu!\n",
            "VOS_memcpy_s", dest, static_cast<unsigned long>(destMax), src,
            static_cast<unsigned long>(count));
    }
    return ret;
}

// Overlap is not an error here, so a report always points to a bad pointer or size.
int VOS_memmove_s(void *dest, size_t destMax, const void *src, size_t count) {
    const int ret = memmove_s(dest, destMax, src, count);
    if (ret != kOk) {
        vosSafeFuncErrnoProc(
            fn_addr(&VOS_memmove_s), static_cast<uint32_t>(ret),
            "[Brenvo-%s]: input invalid: dest: %p, destMax: %lu, src: %p, count: %lu!\n",
            "VOS_memmove_s", dest, static_cast<unsigned long>(destMax), src,
            static_cast<unsigned long>(count));
    }
    return ret;
}

int VOS_memset_s(void *dest, size_t destMax, int c, size_t count) {
    const int ret = memset_s(dest, destMax, c, count);
    if (ret != kOk) {
        vosSafeFuncErrnoProc(
            fn_addr(&VOS_memset_s), static_cast<uint32_t>(ret),
            "[Brenvo-%s]: input invalid: dest: %p, destMax: %lu, c: %d, count: %lu!\n",
            "VOS_memset_s", dest, static_cast<unsigned long>(destMax), c,
            static_cast<unsigned long>(count));
    }
    return ret;
}

// The string pointers are cast for %p, so the message carries addresses and not the text.
int VOS_strcpy_s(char *strDest, size_t destMax, const char *strSrc) {
    const int ret = strcpy_s(strDest, destMax, strSrc);
    if (ret != kOk) {
        vosSafeFuncErrnoProc(fn_addr(&VOS_strcpy_s), static_cast<uint32_t>(ret),
                             "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu, strSrc: %p!\n",
                             "VOS_strcpy_s", static_cast<void *>(strDest),
                             static_cast<unsigned long>(destMax),
                             static_cast<const void *>(strSrc));
    }
    return ret;
}

int VOS_strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count) {
    const int ret = strncpy_s(strDest, destMax, strSrc, count);
    if (ret != kOk) {
        vosSafeFuncErrnoProc(
            fn_addr(&VOS_strncpy_s), static_cast<uint32_t>(ret),
            "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu, strSrc: %p, count: %lu!\n",
            "VOS_strncpy_s", static_cast<void *>(strDest), static_cast<unsigned long>(destMax),
            static_cast<const void *>(strSrc), static_cast<unsigned long>(count));
    }
    return ret;
}

// Overlap, an unterminated destination and lack of room produce the same message text; the code
// passed along tells them apart.
int VOS_strcat_s(char *strDest, size_t destMax, const char *strSrc) {
    const int ret = strcat_s(strDest, destMax, strSrc);
    if (ret != kOk) {
        vosSafeFuncErrnoProc(fn_addr(&VOS_strcat_s), static_cast<uint32_t>(ret),
                             "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu, strSrc: %p!\n",
                             "VOS_strcat_s", static_cast<void *>(strDest),
                             static_cast<unsigned long>(destMax),
                             static_cast<const void *>(strSrc));
    }
    return ret;
}

// Nothing is reported because strtok_s has no error code: null means either no more tokens or a
// missing argument.
char *VOS_strtok_s(char *strToken, const char *strDelimit, char **context) {
    return strtok_s(strToken, strDelimit, context);
}
