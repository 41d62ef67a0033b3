// Exact floating-point to decimal conversion.
//
// A finite value is m * 2^e2 with an integer m of at most 128 bits. The digits
// of a conversion are round(value * 10^k) for a suitable k, computed exactly
// on a big integer: floor(2 * m * 2^e2 * 10^k) is odd exactly when the
// fraction dropped is at least one half, so adding one and halving rounds
// half away from zero with nothing but multiplications, shifts and divisions
// by small numbers.
#include "platform/safec/float_convert.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pelk::safec_detail {
namespace {

constexpr uint32_t kChunk = 1000000000;  // 10^9, the largest power of ten in 32 bits
constexpr int kChunkDigits = 9;
constexpr uint32_t kPow10[kChunkDigits] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};
constexpr size_t kNoFit = static_cast<size_t>(-1);

// Work memory that lives on the stack for every double conversion and comes
// from the heap only for the long double range.
constexpr size_t kStackWords = 192;
constexpr size_t kStackDigits = 1280;

// log10(2), to estimate a decimal exponent from a binary one.
constexpr double kLog10Of2 = 0.30102999566398119521;

// Unsigned big integer over caller-provided 32-bit words, least significant first.
class BigNum {
public:
    BigNum(uint32_t *words, size_t cap) : w_(words), cap_(cap) {}

    bool ok() const { return ok_; }
    bool is_zero() const { return n_ == 0; }

    void set(unsigned __int128 v) {
        n_ = 0;
        ok_ = true;
        while (v != 0) {
            append(static_cast<uint32_t>(v));
            v >>= 32;
        }
    }

    void mul_small(uint32_t f) {
        uint64_t carry = 0;
        for (size_t i = 0; i < n_; ++i) {
            const uint64_t t = uint64_t{w_[i]} * f + carry;
            w_[i] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry != 0) {
            append(static_cast<uint32_t>(carry));
        }
    }

    uint32_t div_small(uint32_t d) {
        uint64_t rem = 0;
        for (size_t i = n_; i-- > 0;) {
            const uint64_t cur = (rem << 32) | w_[i];
            w_[i] = static_cast<uint32_t>(cur / d);
            rem = cur % d;
        }
        trim();
        return static_cast<uint32_t>(rem);
    }

    void mul_pow10(long k) {
        for (; k >= kChunkDigits; k -= kChunkDigits) {
            mul_small(kChunk);
        }
        if (k > 0) {
            mul_small(kPow10[k]);
        }
    }

    void div_pow10(long k) {
        for (; k >= kChunkDigits && n_ != 0; k -= kChunkDigits) {
            (void)div_small(kChunk);
        }
        if (k > 0 && k < kChunkDigits && n_ != 0) {
            (void)div_small(kPow10[k]);
        }
    }

    void shl(size_t bits) {
        if (n_ == 0 || bits == 0) {
            return;
        }
        const size_t words = bits / 32;
        const unsigned b = bits % 32;
        const size_t new_n = n_ + words + 1;
        if (new_n > cap_) {
            ok_ = false;
            return;
        }
        for (size_t i = new_n; i-- > words;) {
            const size_t j = i - words;
            uint32_t v = j < n_ ? w_[j] << b : 0;
            if (b != 0 && j >= 1 && j - 1 < n_) {
                v |= w_[j - 1] >> (32 - b);
            }
            w_[i] = v;
        }
        for (size_t i = 0; i < words; ++i) {
            w_[i] = 0;
        }
        n_ = new_n;
        trim();
    }

    void shr(size_t bits) {
        const size_t words = bits / 32;
        const unsigned b = bits % 32;
        if (words >= n_) {
            n_ = 0;
            return;
        }
        const size_t new_n = n_ - words;
        for (size_t i = 0; i < new_n; ++i) {
            const size_t j = i + words;
            uint32_t v = w_[j] >> b;
            if (b != 0 && j + 1 < n_) {
                v |= w_[j + 1] << (32 - b);
            }
            w_[i] = v;
        }
        n_ = new_n;
        trim();
    }

    void add_one() {
        for (size_t i = 0; i < n_; ++i) {
            if (++w_[i] != 0) {
                return;
            }
        }
        append(1);
    }

    // Decimal digits into out[0, cap), most significant first; destroys the
    // value. Returns the digit count, or kNoFit.
    size_t to_decimal(char *out, size_t cap) {
        if (n_ == 0) {
            if (cap == 0) {
                return kNoFit;
            }
            out[0] = '0';
            return 1;
        }
        size_t pos = cap;
        while (n_ != 0) {
            uint32_t r = div_small(kChunk);
            const bool last = n_ == 0;
            for (int i = 0; i < kChunkDigits && !(last && r == 0); ++i) {
                if (pos == 0) {
                    return kNoFit;
                }
                out[--pos] = static_cast<char>('0' + r % 10);
                r /= 10;
            }
        }
        std::memmove(out, out + pos, cap - pos);
        return cap - pos;
    }

private:
    void append(uint32_t v) {
        if (n_ == cap_) {
            ok_ = false;
            return;
        }
        w_[n_++] = v;
    }
    void trim() {
        while (n_ > 0 && w_[n_ - 1] == 0) {
            --n_;
        }
    }

    uint32_t *w_;
    size_t cap_;
    size_t n_ = 0;
    bool ok_ = true;
};

// A finite non-zero magnitude as mant * 2^e2 with an odd mant.
struct Binary {
    unsigned __int128 mant = 0;
    long e2 = 0;
    int bits = 0;  // bit length of mant
};

// False for a value the host's frexp cannot normalise (the x87 format has
// bit patterns, unnormals, that are neither numbers nor caught by isnan).
bool decompose(long double mag, Binary &b) {
    int e = 0;
    const long double f = std::frexp(mag, &e);  // mag = f * 2^e, f in [0.5, 1)
    if (!(f >= 0.5L && f < 1.0L)) {
        return false;
    }
    // Two 64-bit halves hold every mantissa of up to 128 bits exactly.
    const long double top = std::ldexp(f, 64);
    const auto hi = static_cast<uint64_t>(top);
    const auto lo = static_cast<uint64_t>(std::ldexp(top - static_cast<long double>(hi), 64));
    b.mant = (static_cast<unsigned __int128>(hi) << 64) | lo;
    b.e2 = static_cast<long>(e) - 128;
    if (b.mant == 0) {
        return false;
    }
    while ((b.mant & 1) == 0) {
        b.mant >>= 1;
        ++b.e2;
    }
    for (unsigned __int128 m = b.mant; m != 0; m >>= 1) {
        ++b.bits;
    }
    return true;
}

// Heap or stack memory for one conversion, freed on scope exit.
template <typename T, size_t N>
class Scratch {
public:
    explicit Scratch(size_t n) : n_(n) {
        if (n > N) {
            heap_ = static_cast<T *>(std::malloc(n * sizeof(T)));
        }
    }
    ~Scratch() { std::free(heap_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    T *data() { return n_ > N ? heap_ : local_; }
    size_t size() const { return n_; }

private:
    size_t n_;
    T *heap_ = nullptr;
    T local_[N];
};

// Digit machinery for one value: round(value * 10^k) as decimal text.
class DigitGen {
public:
    DigitGen(const Binary &v, BigNum &big, char *digits, size_t cap)
        : v_(v), big_(big), digits_(digits), cap_(cap) {}

    // Digits of round(value * 10^k): returns their count (at least 1), or kNoFit.
    size_t cfltcvt_digits(long k) {
        big_.set(v_.mant);
        const long bin = v_.e2 + 1;  // the extra factor 2 of the rounding trick
        if (k > 0) {
            big_.mul_pow10(k);
        }
        if (bin > 0) {
            big_.shl(static_cast<size_t>(bin));
        } else if (bin < 0) {
            big_.shr(static_cast<size_t>(-bin));
        }
        if (k < 0) {
            big_.div_pow10(-k);
        }
        big_.add_one();
        big_.shr(1);
        if (!big_.ok()) {
            return kNoFit;
        }
        return big_.to_decimal(digits_, cap_);
    }

    // Exponent form: precision + 1 significant digits and the decimal
    // exponent of the first.
    size_t cfltcvt_ecvt(int precision, long &exp10) {
        long e = static_cast<long>(std::floor((v_.bits - 1 + v_.e2) * kLog10Of2));
        const size_t want = static_cast<size_t>(precision) + 1;
        // The estimate is off by at most one; a carry of the rounding into a
        // new leading digit moves the exponent up by one as well.
        for (int tries = 0; tries < 4; ++tries) {
            const size_t len = cfltcvt_digits(static_cast<long>(precision) - e);
            if (len == kNoFit) {
                return kNoFit;
            }
            if (len == want) {
                exp10 = e;
                return len;
            }
            e += static_cast<long>(len) - static_cast<long>(want);
        }
        return kNoFit;
    }

    // Fixed form: the digits of the value to `precision` places after the point.
    size_t cfltcvt_fcvt(int precision) { return cfltcvt_digits(precision); }

    const char *digits() const { return digits_; }

private:
    const Binary &v_;
    BigNum &big_;
    char *digits_;
    size_t cap_;
};

// Bounded text builder over the caller's area.
class Text {
public:
    Text(char *area, size_t size) : p_(area), size_(size) {}
    void put(char c) {
        if (n_ < size_) {
            p_[n_] = c;
        }
        ++n_;
    }
    void put(const char *s, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            put(s[i]);
        }
    }
    void repeat(char c, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            put(c);
        }
    }
    size_t length() const { return n_; }
    char *data() { return p_; }
    // Terminates when the text fits with its terminator, else empties the area.
    void finish() {
        if (n_ < size_) {
            p_[n_] = '\0';
        } else if (size_ > 0) {
            std::memset(p_, 0, size_);
        }
    }
    void fail() { n_ = size_; }
    // Drops len bytes starting at pos.
    void erase(size_t pos, size_t len) {
        if (n_ > size_ || pos + len > n_) {
            return;
        }
        std::memmove(p_ + pos, p_ + pos + len, n_ - pos - len);
        n_ -= len;
    }

private:
    char *p_;
    size_t size_;
    size_t n_ = 0;
};

void put_exponent(Text &t, long exp10, bool upper) {
    t.put(upper ? 'E' : 'e');
    t.put(exp10 < 0 ? '-' : '+');
    unsigned long mag = static_cast<unsigned long>(exp10 < 0 ? -exp10 : exp10);
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    for (; n < 3; ++n) {
        buf[n] = '0';
    }
    while (n > 0) {
        t.put(buf[--n]);
    }
}

// d.ddd with `precision` digits after the point, from precision + 1 digits.
void put_exponent_text(Text &t, const char *digits, int precision, long exp10, bool upper) {
    t.put(digits[0]);
    if (precision > 0) {
        t.put('.');
        t.put(digits + 1, static_cast<size_t>(precision));
    }
    put_exponent(t, exp10, upper);
}

// Integer digits, then the point and `precision` fraction digits, from the
// digits of round(value * 10^precision).
void put_fixed_text(Text &t, const char *digits, size_t len, int precision) {
    const size_t frac = static_cast<size_t>(precision);
    if (len <= frac) {
        t.put('0');
        t.put('.');
        t.repeat('0', frac - len);
        t.put(digits, len);
        return;
    }
    t.put(digits, len - frac);
    if (frac > 0) {
        t.put('.');
        t.put(digits + len - frac, frac);
    }
}

// %g drops the fraction's trailing zeros, and the point when nothing is left.
void strip_trailing_zeros(Text &t, size_t start) {
    char *s = t.data();
    const size_t n = t.length();
    size_t dot = start;
    while (dot < n && s[dot] != '.') {
        ++dot;
    }
    if (dot == n) {
        return;
    }
    size_t end = dot + 1;
    while (end < n && s[end] >= '0' && s[end] <= '9') {
        ++end;
    }
    size_t keep = end;
    while (keep > dot + 1 && s[keep - 1] == '0') {
        --keep;
    }
    if (keep == dot + 1) {
        keep = dot;
    }
    t.erase(keep, end - keep);
}

size_t words_needed(const Binary &v, long max_k) {
    const long bin = v.e2 + 1;
    const double bits = 128.0 + (bin > 0 ? static_cast<double>(bin) : 0.0) +
                        (max_k > 0 ? static_cast<double>(max_k) * 3.33 : 0.0) + 64.0;
    return static_cast<size_t>(bits / 32.0) + 4;
}

void convert_finite(Text &t, char letter, int precision, bool upper, long double mag) {
    if (mag == 0) {
        t.put('0');
        if (letter != 'g' && precision > 0) {
            t.put('.');
            t.repeat('0', static_cast<size_t>(precision));
        }
        if (letter == 'e') {
            put_exponent(t, 0, upper);
        }
        return;
    }
    Binary v;
    if (!decompose(mag, v)) {
        t.put(upper ? "NAN" : "nan", 3);
        return;
    }
    const long exp_estimate = static_cast<long>(std::floor((v.bits - 1 + v.e2) * kLog10Of2));
    const long max_k = precision + (exp_estimate < 0 ? -exp_estimate : 0) + 2;
    Scratch<uint32_t, kStackWords> words(words_needed(v, max_k));
    const size_t digit_cap = words.size() * 10 + 16;  // 32 bits < 10 decimal digits
    Scratch<char, kStackDigits> digits(digit_cap);
    if (words.data() == nullptr || digits.data() == nullptr) {
        t.fail();
        return;
    }
    BigNum big(words.data(), words.size());
    DigitGen gen(v, big, digits.data(), digits.size());

    if (letter == 'f') {
        const size_t len = gen.cfltcvt_fcvt(precision);
        if (len == kNoFit) {
            t.fail();
            return;
        }
        put_fixed_text(t, gen.digits(), len, precision);
        return;
    }
    const int sig = (letter == 'g') ? precision - 1 : precision;
    long exp10 = 0;
    if (gen.cfltcvt_ecvt(sig, exp10) == kNoFit) {
        t.fail();
        return;
    }
    if (letter == 'e' || exp10 < -4 || exp10 > precision - 1) {
        const size_t start = t.length();
        put_exponent_text(t, gen.digits(), sig, exp10, upper);
        if (letter == 'g') {
            strip_trailing_zeros(t, start);
        }
        return;
    }
    const int frac = precision - 1 - static_cast<int>(exp10);
    const size_t len = gen.cfltcvt_fcvt(frac);
    if (len == kNoFit) {
        t.fail();
        return;
    }
    const size_t start = t.length();
    put_fixed_text(t, gen.digits(), len, frac);
    strip_trailing_zeros(t, start);
}

}  // namespace

void cfltcvt(char *area, size_t size, char letter, int precision, bool upper, long double value) {
    Text t(area, size);
    if (precision < 0) {
        precision = 0;
    }
    if (letter == 'g' && precision == 0) {
        precision = 1;
    }
    if (std::signbit(value)) {
        t.put('-');
    }
    if (std::isnan(value)) {
        t.put(upper ? "NAN" : "nan", 3);
    } else if (std::isinf(value)) {
        t.put(upper ? "INF" : "inf", 3);
    } else {
        convert_finite(t, letter, precision, upper, std::fabs(value));
    }
    t.finish();
}

}  // namespace pelk::safec_detail
