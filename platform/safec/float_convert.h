// Exact decimal text of floating-point values for the formatter's %e, %f and
// %g conversions.
#pragma once

#include <cstddef>

namespace pelk::safec_detail {

// Writes the text of value for conversion letter 'e', 'f' or 'g' with the
// given precision into area (size bytes, terminator included): an optional
// "-", the digits, and for 'e' an exponent of at least three digits. The
// digits are exact: the value's binary expansion is scaled with big-integer
// arithmetic and rounded half away from zero at the last place. 'g' drops
// trailing zeros of the fraction. Infinities and NaNs give "inf" and "nan"
// ("INF", "NAN" with upper). When the text does not fit or work memory is
// not available the area is cleared and the text is empty.
void cfltcvt(char *area, size_t size, char letter, int precision, bool upper, long double value);

}  // namespace pelk::safec_detail
