// Bounded memory, string and formatted-output functions used by all engine
// code, and the small null-tolerant string helpers beside them.
//
// Every bounded function takes the destination's capacity right after the
// destination, checks its arguments before touching memory, never writes past
// the capacity and answers with a numeric code instead of crashing.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace pelk::safec {

// Result codes of the bounded primitives. Bit 0x80 marks a code after which
// the destination was reset (memory cleared, or a string emptied).
inline constexpr int kOk = 0;
inline constexpr int kErrInvalid = 22;        // destination pointer is null
inline constexpr int kErrRange = 34;          // capacity is 0 or above kMaxSize
inline constexpr int kErrInvalidReset = 150;  // 22 | 0x80: bad source, destination reset
inline constexpr int kErrRangeReset = 162;    // 34 | 0x80: result does not fit, reset
inline constexpr int kErrOverlapReset = 182;  // 54 | 0x80: ranges overlap, reset

// Largest capacity or count any bounded function accepts.
inline constexpr size_t kMaxSize = 0x7fffffff;
// Largest count of vsnprintf_s: one below kMaxSize leaves room for the terminator.
inline constexpr size_t kMaxFormatCount = kMaxSize - 1;

}  // namespace pelk::safec

// Report hook of the VOS_ wrappers: (wrapper's address, code, message, message length).
using SafeFuncErrnoProcHook = void (*)(const void *func, uint32_t code, const char *msg,
                                       uint32_t msgLen);

// Empty at start; meant to be set once before the platform starts.
extern std::atomic<SafeFuncErrnoProcHook> m_pfnSafeFuncErrnoProcHook;

// Report step of every VOS_ wrapper: formats the message into 512 bytes and
// hands it to the hook; does nothing while no hook is installed.
void vosSafeFuncErrnoProc(const void *func, uint32_t errCode, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Bounded primitives --------------------------------------------------

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memmove_s(void *dest, size_t destMax, const void *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);
int strcpy_s(char *strDest, size_t destMax, const char *strSrc);
int strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count);
int strcat_s(char *strDest, size_t destMax, const char *strSrc);
char *strtok_s(char *strToken, const char *strDelimit, char **context);

// ---- Platform wrappers: the primitive's result, reported when non-zero ----

int VOS_memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int VOS_memmove_s(void *dest, size_t destMax, const void *src, size_t count);
int VOS_memset_s(void *dest, size_t destMax, int c, size_t count);
int VOS_strcpy_s(char *strDest, size_t destMax, const char *strSrc);
int VOS_strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count);
int VOS_strcat_s(char *strDest, size_t destMax, const char *strSrc);
char *VOS_strtok_s(char *strToken, const char *strDelimit, char **context);

// ---- Bounded formatted output ---------------------------------------------
//
// Results are the number of characters written without the terminator, or -1.
// The conversions follow printf with these differences: exponents have at
// least three digits ("1.500000e+000"), %p prints 16 upper-case hex digits
// without prefix, %n is refused, "I64"/"I32" select the integer width, %Z
// prints a counted string, halfway cases round away from zero, and a format
// error empties the destination.

// The engine's output stream: bytes still free and the next byte to write.
struct BoundedOutputStream {
    int32_t remaining;
    char *cursor;
};

// Counted string printed by %Z: length in bytes, then the buffer.
struct vos_counted_string {
    int16_t length;
    char *buffer;
};

int quarnel_output_s(BoundedOutputStream *stream, const char *format, va_list argList)
    __attribute__((format(printf, 2, 0)));
// -2 when the text did not fit the size, -1 on a format error.
int vsnprintf_helper(char *strDest, size_t destMax, const char *format, va_list argList)
    __attribute__((format(printf, 3, 0)));

int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
    __attribute__((format(printf, 3, 0)));
int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list argList)
    __attribute__((format(printf, 4, 0)));
int sprintf_s(char *strDest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

int VOS_sprintf_s(char *strDest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int VOS_snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int VOS_vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
    __attribute__((format(printf, 3, 0)));
int VOS_vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format,
                    va_list argList) __attribute__((format(printf, 4, 0)));

// ---- String utilities (null-tolerant) -------------------------------------

size_t VOS_StrLen(const char *text);
int VOS_CharIsUpper(int ch);
int8_t VOS_CharToLower(int ch);
int VOS_StrCmp(const char *a, const char *b);
int VOS_StrNCmp(const char *a, const char *b, size_t n);
int VOS_StrICmp(const char *a, const char *b);
int VOS_StrNiCmp(const char *a, const char *b, size_t n);
int VOS_MemCmp(const void *a, const void *b, size_t n);
char *VOS_StrChr(const char *text, int ch);
char *VOS_StrStr(const char *text, const char *pattern);
void *VOS_MemCpy_Safe(void *dest, size_t destSize, const void *src, size_t length);
char *VOS_StrNCpy_Safe(char *dest, size_t destSize, const char *src, size_t length);
// Writes the dotted-decimal text of a host-order address into a 16-byte buffer.
char *VOS_IpAddrToStr(uint32_t address, char *buffer);
// Strict dotted quad to a host-order address: 0, or -1 with *address possibly
// partly written.
int VOS_StrToIpAddr(const char *text, uint32_t *address);
