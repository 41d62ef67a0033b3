// The bounded formatting engine: a table-driven state machine over the format
// bytes with its own integer, string and floating-point conversions.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/safec/float_convert.h"
#include "platform/safec/safec.h"

namespace {

// Local text area of one conversion; integer digits are produced backwards into it.
constexpr int kTextArea = 512;
// Integer precision is at most the area.
constexpr int kMaxIntPrecision = kTextArea;
// Float precision caps, which bound the text areas below.
constexpr int kMaxFloatPrecision = 512;
constexpr int kMaxLongFloatPrecision = 5120;
// Up to this precision a float's text fits the local area: sign, 309 integer
// digits, point, 163 fraction digits.
constexpr int kLocalFloatPrecision = 163;
// Room beyond the precision for a heap text area: sign, integer digits, point
// and exponent of the largest double, or of the largest long double.
constexpr size_t kFloatExtra = 349;
constexpr size_t kLongFloatExtra = 4972;
constexpr int kDefaultFloatPrecision = 6;
// Widths and precisions saturate here instead of overflowing.
constexpr int kMaxField = INT_MAX;

enum State : uint8_t { kNormal, kPercent, kFlag, kWidth, kDot, kPrecision, kSize, kType, kInvalid };
// clang-format off
enum ByteClass : uint8_t { kOther, kCPercent, kCDot, kCStar, kCZero, kCDigit, kCFlag, kCSize, kCType };
// clang-format on

constexpr int kStates = 9;
constexpr int kClasses = 9;

constexpr ByteClass class_of(unsigned char c) {
    switch (c) {
        case '%':
            return kCPercent;
        case '.':
            return kCDot;
        case '*':
            return kCStar;
        case '0':
            return kCZero;
        case ' ':
        case '#':
        case '+':
        case '-':
            return kCFlag;
        default:
            break;
    }
    if (c >= '1' && c <= '9') {
        return kCDigit;
    }
    for (const char *p = "FILNhjlqtwz"; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) == c) {
            return kCSize;
        }
    }
    for (const char *p = "CEGSXZcdefginopsux"; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) == c) {
            return kCType;
        }
    }
    return kOther;
}

// Byte classes for 0x20 to 0x7A; every other byte is of class other.
struct ClassTable {
    ByteClass cls[256] = {};
    constexpr ClassTable() {
        for (int c = 0x20; c <= 0x7a; ++c) {
            cls[c] = class_of(static_cast<unsigned char>(c));
        }
    }
};
constexpr ClassTable kClassTable;

// kNext[class][current state]: the state a byte of that class leads to.
// clang-format off
constexpr State kNext[kClasses][kStates] = {
    //            normal    percent   flag      width     dot         precision   size      type      invalid
    /* other   */ {kNormal,  kInvalid, kInvalid, kInvalid, kInvalid,   kInvalid,   kInvalid, kNormal,  kNormal},
    /* percent */ {kPercent, kNormal,  kInvalid, kInvalid, kInvalid,   kInvalid,   kInvalid, kPercent, kNormal},
    /* dot     */ {kNormal,  kDot,     kDot,     kDot,     kInvalid,   kInvalid,   kInvalid, kNormal,  kNormal},
    /* star    */ {kNormal,  kWidth,   kWidth,   kInvalid, kPrecision, kInvalid,   kInvalid, kNormal,  kNormal},
    /* zero    */ {kNormal,  kFlag,    kFlag,    kWidth,   kPrecision, kPrecision, kInvalid, kNormal,  kNormal},
    /* digit   */ {kNormal,  kWidth,   kWidth,   kWidth,   kPrecision, kPrecision, kInvalid, kNormal,  kNormal},
    /* flag    */ {kNormal,  kFlag,    kFlag,    kInvalid, kInvalid,   kInvalid,   kInvalid, kNormal,  kNormal},
    /* size    */ {kNormal,  kSize,    kSize,    kSize,    kSize,      kSize,      kSize,    kNormal,  kNormal},
    /* type    */ {kNormal,  kType,    kType,    kType,    kType,      kType,      kType,    kNormal,  kNormal},
};
// clang-format on

// Conversion flags.
enum : uint32_t {
    kLeft = 1u << 0,
    kPlus = 1u << 1,
    kSpace = 1u << 2,
    kAlt = 1u << 3,
    kZeroPad = 1u << 4,
    kShort = 1u << 5,
    kChar = 1u << 6,
    k64 = 1u << 7,
    kLongDouble = 1u << 8,
    kWide = 1u << 9,
    kSigned = 1u << 10,
    kNegative = 1u << 11,
    kUpper = 1u << 12,
    kLong = 1u << 13,  // the letter "l": wide characters for %c and %s
};

struct Conversion {
    uint32_t flags = 0;
    int width = 0;
    int precision = -1;  // -1: absent
};

int add_digit(int value, unsigned char digit) {
    const int d = digit - '0';
    // A precision that a negative "*" argument made absent (-1) stays absent
    // whatever digits follow ("%.*0d"), instead of growing towards overflow.
    if (value < 0) {
        return value;
    }
    if (value > (kMaxField - d) / 10) {
        return kMaxField;
    }
    return value * 10 + d;
}

// The engine's view of the stream: writes stop at the first byte that does
// not fit, and the character count becomes -1 from then on.
class Writer {
public:
    explicit Writer(BoundedOutputStream *s) : s_(s) {}

    int count() const { return count_; }
    bool failed() const { return count_ < 0; }

    void write_char_a(char c) {
        if (--s_->remaining >= 0) {
            *s_->cursor++ = c;
            ++count_;
        } else {
            count_ = -1;
        }
    }
    void write_multi_char_a(char c, int n) {
        for (; n > 0 && !failed(); --n) {
            write_char_a(c);
        }
    }
    void write_string_a(const char *s, int n) {
        for (; n > 0 && !failed(); --n) {
            write_char_a(*s++);
        }
    }

    // Writes a converted text with its prefix and padding.
    void write_field(const Conversion &cv, const char *text, int len, const char *prefix,
                     int prefix_len) {
        const long long fill_wide = static_cast<long long>(cv.width) - len - prefix_len;
        const int fill = fill_wide > 0 ? static_cast<int>(fill_wide) : 0;
        const bool left = (cv.flags & kLeft) != 0;
        const bool zero = (cv.flags & kZeroPad) != 0;
        if (!left && !zero) {
            write_multi_char_a(' ', fill);
        }
        write_string_a(prefix, prefix_len);
        if (zero && !left) {
            write_multi_char_a('0', fill);
        }
        write_string_a(text, len);
        if (left && !failed()) {
            write_multi_char_a(' ', fill);
        }
    }

private:
    BoundedOutputStream *s_;
    int count_ = 0;
};

// Sign prefix of signed conversions and floats.
int sign_prefix(uint32_t flags, char *prefix) {
    if ((flags & kNegative) != 0) {
        prefix[0] = '-';
    } else if ((flags & kPlus) != 0) {
        prefix[0] = '+';
    } else if ((flags & kSpace) != 0) {
        prefix[0] = ' ';
    } else {
        return 0;
    }
    return 1;
}

class Engine {
public:
    Engine(BoundedOutputStream *stream, va_list *ap) : out_(stream), ap_(ap) {}

    int run(const char *format);

private:
    // May consume the bytes after a size letter, or turn "I" back into text.
    void apply_size(const char *&format, unsigned char ch, State &state);
    // Returns false when the conversion fails the whole call.
    bool convert(unsigned char type);
    void convert_integer(unsigned char type);
    uint64_t read_integer(uint32_t &flags);
    void convert_char();
    bool convert_string(bool counted);
    void convert_float(unsigned char type);
    bool write_wide(const wchar_t *text, int len);

    Writer out_;
    va_list *ap_;
    Conversion cv_;
};

int Engine::run(const char *format) {
    State state = kNormal;
    while (format != nullptr && *format != '\0' && !out_.failed()) {
        const unsigned char ch = static_cast<unsigned char>(*format++);
        state = kNext[kClassTable.cls[ch]][state];
        switch (state) {
            case kNormal:
                out_.write_char_a(static_cast<char>(ch));
                break;
            case kPercent:
                cv_ = Conversion{};
                break;
            case kFlag:
                cv_.flags |= ch == '-'   ? kLeft
                             : ch == '+' ? kPlus
                             : ch == ' ' ? kSpace
                             : ch == '#' ? kAlt
                                         : kZeroPad;
                break;
            case kWidth:
                if (ch == '*') {
                    int w = va_arg(*ap_, int);
                    if (w < 0) {
                        cv_.flags |= kLeft;
                        w = (w == INT_MIN) ? kMaxField : -w;
                    }
                    cv_.width = w;
                } else {
                    cv_.width = add_digit(cv_.width, ch);
                }
                break;
            case kDot:
                cv_.precision = 0;
                break;
            case kPrecision:
                if (ch == '*') {
                    const int p = va_arg(*ap_, int);
                    cv_.precision = p < 0 ? -1 : p;
                } else {
                    cv_.precision = add_digit(cv_.precision, ch);
                }
                break;
            case kSize:
                apply_size(format, ch, state);
                break;
            case kType:
                if (!convert(ch)) {
                    return -1;
                }
                break;
            case kInvalid:
                return -1;
        }
    }
    if (state != kNormal && state != kType) {
        return -1;
    }
    return out_.count();
}

void Engine::apply_size(const char *&format, unsigned char ch, State &state) {
    switch (ch) {
        case 'h':
            if (*format == 'h') {
                ++format;
                cv_.flags |= kChar;
            } else {
                cv_.flags |= kShort;
            }
            break;
        case 'l':
            if (*format == 'l') {
                ++format;
            }
            cv_.flags |= k64 | kLong;
            break;
        case 'L':
        case 'q':
            cv_.flags |= kLongDouble | k64;
            break;
        case 't':
        case 'j':
        case 'z':
            // Pointer differences, intmax_t and size_t are 64-bit here; taking
            // 32 bits would lose the high half of every such argument.
            cv_.flags |= k64;
            break;
        case 'w':
            cv_.flags |= kWide;
            break;
        case 'I':
            cv_.flags |= k64;
            if (format[0] == '6' && format[1] == '4') {
                format += 2;
            } else if (format[0] == '3' && format[1] == '2') {
                format += 2;
                cv_.flags &= ~k64;
            } else if (std::strchr("dioxXu", *format) == nullptr || *format == '\0') {
                // Not an integer size after all: the letter is plain text.
                state = kNormal;
                out_.write_char_a(static_cast<char>(ch));
            }
            break;
        default:  // 'F' and 'N' are accepted and change nothing
            break;
    }
}

bool Engine::convert(unsigned char type) {
    switch (type) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            convert_integer(type);
            return true;
        case 'C':
            if ((cv_.flags & (kShort | kChar)) == 0) {
                cv_.flags |= kWide;
            }
            convert_char();
            return true;
        case 'c':
            if ((cv_.flags & kLong) != 0) {
                cv_.flags |= kWide;
            }
            convert_char();
            return true;
        case 'S':
            if ((cv_.flags & (kShort | kChar)) == 0) {
                cv_.flags |= kWide;
            }
            return convert_string(false);
        case 's':
            if ((cv_.flags & kLong) != 0) {
                cv_.flags |= kWide;
            }
            return convert_string(false);
        case 'Z':
            return convert_string(true);
        case 'E':
        case 'G':
            cv_.flags |= kUpper;
            convert_float(static_cast<unsigned char>(type - 'A' + 'a'));
            return true;
        case 'e':
        case 'f':
        case 'g':
            convert_float(type);
            return true;
        default:  // 'n': writing through an argument pointer is refused
            return false;
    }
}

// Takes the argument at its width and returns its magnitude; a negative
// signed value sets kNegative.
uint64_t Engine::read_integer(uint32_t &flags) {
    if ((flags & k64) != 0) {
        uint64_t mag = va_arg(*ap_, unsigned long long);
        if ((flags & kSigned) != 0 && static_cast<int64_t>(mag) < 0) {
            flags |= kNegative;
            mag = 0 - mag;
        }
        return mag;
    }
    const unsigned raw = va_arg(*ap_, unsigned);
    uint64_t mag = raw;
    int64_t sval = static_cast<int32_t>(raw);
    if ((flags & kChar) != 0) {
        mag = raw & 0xffu;
        sval = static_cast<int8_t>(raw);
    } else if ((flags & kShort) != 0) {
        mag = raw & 0xffffu;
        sval = static_cast<int16_t>(raw);
    }
    if ((flags & kSigned) != 0 && sval < 0) {
        flags |= kNegative;
        mag = static_cast<uint64_t>(-sval);
    }
    return mag;
}

void Engine::convert_integer(unsigned char type) {
    unsigned base = 10;
    const char *digits = "0123456789abcdef";
    uint32_t flags = cv_.flags;
    int precision = cv_.precision;
    switch (type) {
        case 'd':
        case 'i':
            flags |= kSigned;
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            base = 16;
            break;
        case 'X':
            base = 16;
            digits = "0123456789ABCDEF";
            break;
        case 'p':
            base = 16;
            digits = "0123456789ABCDEF";
            flags |= k64;
            precision = 16;  // always all 16 digits; the "0" flag stays
            break;
        default:
            break;
    }

    uint64_t mag = 0;
    if (type == 'p') {
        mag = reinterpret_cast<uintptr_t>(va_arg(*ap_, void *));
    } else {
        mag = read_integer(flags);
    }

    if (type != 'p') {
        if (precision < 0) {
            precision = 1;
        } else {
            flags &= ~kZeroPad;
            if (precision > kMaxIntPrecision) {
                precision = kMaxIntPrecision;
            }
        }
    }

    char area[kTextArea];
    char *const end = area + kTextArea;
    char *p = end;
    const bool nonzero = mag != 0;
    while ((precision-- > 0 || mag != 0) && p > area) {
        *--p = digits[mag % base];
        mag /= base;
    }
    char prefix[2];
    int prefix_len = 0;
    if ((flags & kAlt) != 0) {
        if (type == 'o') {
            if ((p == end || *p != '0') && p > area) {
                *--p = '0';
            }
        } else if (base == 16 && nonzero) {
            prefix[0] = '0';
            prefix[1] = (type == 'x') ? 'x' : 'X';
            prefix_len = 2;
        }
    }
    if ((flags & kSigned) != 0) {
        prefix_len = sign_prefix(flags, prefix);
    }
    Conversion cv = cv_;
    cv.flags = flags;
    out_.write_field(cv, p, static_cast<int>(end - p), prefix, prefix_len);
}

void Engine::convert_char() {
    if ((cv_.flags & kWide) != 0) {
        const wchar_t wc = static_cast<wchar_t>(va_arg(*ap_, wint_t));
        char mb[MB_LEN_MAX];
        std::mbstate_t st{};
        const size_t n = std::wcrtomb(mb, wc, &st);
        if (n == static_cast<size_t>(-1)) {
            return;  // a character without a multibyte form writes nothing
        }
        out_.write_field(cv_, mb, static_cast<int>(n), nullptr, 0);
        return;
    }
    const char c = static_cast<char>(va_arg(*ap_, int));
    out_.write_field(cv_, &c, 1, nullptr, 0);
}

bool Engine::write_wide(const wchar_t *text, int len) {
    const long long fill_wide = static_cast<long long>(cv_.width) - len;
    const int fill = fill_wide > 0 ? static_cast<int>(fill_wide) : 0;
    const bool left = (cv_.flags & kLeft) != 0;
    if (!left) {
        out_.write_multi_char_a((cv_.flags & kZeroPad) != 0 ? '0' : ' ', fill);
    }
    std::mbstate_t st{};
    for (int i = 0; i < len && !out_.failed(); ++i) {
        char mb[MB_LEN_MAX];
        const size_t n = std::wcrtomb(mb, text[i], &st);
        if (n == static_cast<size_t>(-1)) {
            return false;
        }
        out_.write_string_a(mb, static_cast<int>(n));
    }
    if (left && !out_.failed()) {
        out_.write_multi_char_a(' ', fill);
    }
    return true;
}

bool Engine::convert_string(bool counted) {
    static const char kNull[] = "(null)";
    static const wchar_t kWideNull[] = L"(null)";
    const bool wide = (cv_.flags & kWide) != 0;
    const void *ptr = nullptr;
    long long limit = cv_.precision < 0 ? LLONG_MAX : cv_.precision;
    if (counted) {
        const auto *rec = va_arg(*ap_, const vos_counted_string *);
        if (rec != nullptr && rec->buffer != nullptr) {
            ptr = rec->buffer;
            // A negative length counts as empty.
            const long long bytes = rec->length > 0 ? rec->length : 0;
            limit = wide ? bytes / static_cast<long long>(sizeof(wchar_t)) : bytes;
        }
    } else {
        ptr = va_arg(*ap_, const void *);
    }
    if (wide) {
        const auto *ws = ptr != nullptr ? static_cast<const wchar_t *>(ptr) : kWideNull;
        int len = 0;
        if (counted && ptr != nullptr) {
            len = static_cast<int>(limit);
        } else {
            while (len < limit && len < INT_MAX && ws[len] != L'\0') {
                ++len;
            }
        }
        return write_wide(ws, len);
    }
    const char *s = ptr != nullptr ? static_cast<const char *>(ptr) : kNull;
    int len = 0;
    if (counted && ptr != nullptr) {
        len = static_cast<int>(limit);
    } else {
        // Never look past the precision: the text need not be terminated.
        const size_t max =
            limit > INT_MAX ? static_cast<size_t>(INT_MAX) : static_cast<size_t>(limit);
        len = static_cast<int>(strnlen(s, max));
    }
    out_.write_field(cv_, s, len, nullptr, 0);
    return true;
}

void Engine::convert_float(unsigned char type) {
    uint32_t flags = cv_.flags;
    long double value = 0;
    // The argument's type follows the size letter: "L" (and "q") pass a long
    // double, everything else a double.
    if ((flags & kLongDouble) != 0) {
        value = va_arg(*ap_, long double);
    } else {
        value = va_arg(*ap_, double);
    }
    int precision = cv_.precision;
    if (precision < 0) {
        precision = kDefaultFloatPrecision;
    } else if (precision == 0 && type == 'g') {
        precision = 1;
    }
    const int cap = (flags & kLongDouble) != 0 ? kMaxLongFloatPrecision : kMaxFloatPrecision;
    if (precision > cap) {
        precision = cap;
    }

    char local[kTextArea];
    char *area = local;
    size_t size = sizeof local;
    char *heap = nullptr;
    if ((flags & kLongDouble) != 0 || precision > kLocalFloatPrecision) {
        const size_t extra = (flags & kLongDouble) != 0 ? kLongFloatExtra : kFloatExtra;
        size = static_cast<size_t>(precision) + extra;
        heap = static_cast<char *>(std::malloc(size));
        if (heap != nullptr) {
            area = heap;
        } else {
            precision = kLocalFloatPrecision;
            flags &= ~kLongDouble;
            value = static_cast<double>(value);
            size = sizeof local;
        }
    }
    pelk::safec_detail::cfltcvt(area, size, static_cast<char>(type), precision,
                                (flags & kUpper) != 0, value);
    const char *text = area;
    if (*text == '-') {
        flags |= kNegative;
        ++text;
    }
    if (!std::isfinite(value)) {
        flags &= ~kZeroPad;  // "inf" and "nan" are padded with spaces
    }
    char prefix[1];
    const int prefix_len = sign_prefix(flags, prefix);
    Conversion cv = cv_;
    cv.flags = flags;
    out_.write_field(cv, text, static_cast<int>(std::strlen(text)), prefix, prefix_len);
    std::free(heap);
}

}  // namespace

int quarnel_output_s(BoundedOutputStream *stream, const char *format, va_list argList) {
    if (stream == nullptr) {
        return -1;
    }
    va_list ap;
    va_copy(ap, argList);
    Engine engine(stream, &ap);
    const int ret = engine.run(format);
    va_end(ap);
    return ret;
}
