// Entry points of bounded formatted output and their reporting VOS_ wrappers.
#include "platform/safec/safec.h"

using namespace pelk::safec;

namespace {

// A capacity of 1 passes, since it still holds an empty text. The upper bound matters later:
// vsnprintf_helper narrows the capacity to int32_t, which kMaxSize just fits.
bool args_valid(const char *strDest, size_t destMax, const char *format) {
    return format != nullptr && strDest != nullptr && destMax >= 1 && destMax <= kMaxSize;
}

// Empties the destination whenever one byte can be written, even if the null format or a capacity
// above kMaxSize was the reason for the failure, so a caller that ignores the -1 reads an empty
// string.
int fail_invalid(char *strDest, size_t destMax) {
    if (strDest != nullptr && destMax != 0) {
        strDest[0] = '\0';
    }
    return -1;
}

const void *fn_addr(auto *fn) {
    return reinterpret_cast<const void *>(fn);
}

}  // namespace

int vsnprintf_helper(char *strDest, size_t destMax, const char *format, va_list argList) {
    if (strDest == nullptr || destMax == 0 || destMax > kMaxSize) {
        return -1;  // no byte that could take a terminator
    }
    // The cast keeps the value because destMax was checked against kMaxSize above.
    BoundedOutputStream stream{static_cast<int32_t>(destMax), strDest};
    const int ret = quarnel_output_s(&stream, format, argList);
    if (ret >= 0) {
        // The engine does not count the terminator, so its byte is taken here. With destMax 4,
        // "abc" leaves 1 byte, which drops to 0, and the terminator goes to index 3. "abcd" leaves
        // 0, which drops to -1, so the text counts as not fitting.
        if (--stream.remaining >= 0) {
            *stream.cursor = '\0';
            return ret;
        }
    }
    // Overflow and format errors both end here. The last byte is given up for the terminator, so
    // "abcd" in 4 bytes is left as "abc"; a negative remaining count is what tells -2 from -1.
    strDest[destMax - 1] = '\0';
    return stream.remaining < 0 ? -2 : -1;
}

int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList) {
    if (!args_valid(strDest, destMax, format)) {
        return fail_invalid(strDest, destMax);
    }
    const int ret = vsnprintf_helper(strDest, destMax, format, argList);
    // Folds -2 and -1 into one code and drops the partial text, unlike the helper, which leaves it
    // in place.
    if (ret < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return ret;
}

int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list argList) {
    if (!args_valid(strDest, destMax, format) || count > kMaxFormatCount) {
        return fail_invalid(strDest, destMax);
    }
    // Here count + 1 is at most destMax, so the helper can work with a capacity made of count
    // characters and a terminator. With destMax 10 and count 3, "hello" leaves "hel" and still
    // returns -1.
    if (count < destMax) {
        // Cutting the text at count is what the caller asked for: keep it.
        const int ret = vsnprintf_helper(strDest, count + 1, format, argList);
        if (ret == -2) {
            return -1;
        }
        if (ret < 0) {
            strDest[0] = '\0';
            return -1;
        }
        return ret;
    }
    // From here on destMax is the limit, not count, and a text that does not fit is an error: with
    // destMax 4 and count 10, "hello" leaves an empty string and returns -1.
    const int ret = vsnprintf_helper(strDest, destMax, format, argList);
    // A text that fitted has at most destMax - 1 characters, so this write cannot shorten it.
    strDest[destMax - 1] = '\0';
    if (ret < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return ret;
}

int sprintf_s(char *strDest, size_t destMax, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = vsprintf_s(strDest, destMax, format, ap);
    va_end(ap);
    return ret;
}

int VOS_vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList) {
    const int ret = vsprintf_s(strDest, destMax, format, argList);
    // Bad arguments, format errors and overflow all arrive as -1, so the hook gets the code
    // 0xFFFFFFFF for each of them.
    if (ret == -1) {
        vosSafeFuncErrnoProc(fn_addr(&VOS_vsprintf_s), static_cast<uint32_t>(ret),
                             "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu!\n",
                             "VOS_vsprintf_s", static_cast<void *>(strDest),
                             static_cast<unsigned long>(destMax));
    }
    return ret;
}

int VOS_sprintf_s(char *strDest, size_t destMax, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // Goes to vsprintf_s and not to VOS_vsprintf_s, so that a failure is reported once, with this
    // wrapper's own name and address.
    const int ret = vsprintf_s(strDest, destMax, format, ap);
    va_end(ap);
    if (ret == -1) {
        vosSafeFuncErrnoProc(fn_addr(&VOS_sprintf_s), static_cast<uint32_t>(ret),
                             "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu!\n",
                             "VOS_sprintf_s", static_cast<void *>(strDest),
                             static_cast<unsigned long>(destMax));
    }
    return ret;
}

int VOS_vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format,
                    va_list argList) {
    const int ret = vsnprintf_s(strDest, destMax, count, format, argList);
    // vosSafeFuncErrnoProc formats its text through this very function. The message below must
    // therefore fit the 512-byte report; if it failed too, each report would start another while a
    // hook is installed.
    if (ret == -1) {
        vosSafeFuncErrnoProc(fn_addr(&VOS_vsnprintf_s), static_cast<uint32_t>(ret),
                             "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu, count: %lu!\n",
                             "VOS_vsnprintf_s", static_cast<void *>(strDest),
                             static_cast<unsigned long>(destMax),
                             static_cast<unsigned long>(count));
    }
    return ret;
}

int VOS_snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int ret = vsnprintf_s(strDest, destMax, count, format, ap);
    va_end(ap);
    // A text cut at count also returns -1 and is reported, although the shortened text stays in
    // strDest.
    if (ret == -1) {
        vosSafeFuncErrnoProc(fn_addr(&VOS_snprintf_s), static_cast<uint32_t>(ret),
                             "[Brenvo-%s]: input invalid: strDest: %p, destMax: %lu, count: %lu!\n",
                             "VOS_snprintf_s", static_cast<void *>(strDest),
                             static_cast<unsigned long>(destMax),
                             static_cast<unsigned long>(count));
    }
    return ret;
}
