// UTF-8 to GBK conversion for certificate subject texts and configuration
// strings: UTF-8 becomes UCS-2 (16-bit units in host order), and each unit is
// looked up in the two-byte GB 18030 table. Every function returns 0 on success
// and 1 on failure, never logs and keeps no state, so all of them are reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// One table row: a BMP code point and its two-byte GBK code (lead byte high).
struct vos_unicode_gbk {
    uint16_t ucs;
    uint16_t gbk;
};

// Every BMP character that GB 18030-2000 encodes in two bytes: the GBK (code
// page 936) repertoire, the private-use rows U+E000..U+E864 of the user-defined
// areas and the few later additions (U+20AC, the CJK radicals, ...). Characters
// that GB 18030 encodes in four bytes have no row.
inline constexpr size_t VOS_UNICODE2GBK_ROWS = 23940;
extern const vos_unicode_gbk g_unicode2gbkTable[VOS_UNICODE2GBK_ROWS];

// Converts `len` bytes of UTF-8 into at most `ucs_units` UCS-2 units and stores
// the number made in *out_units. NUL bytes are dropped; a sequence cut short by
// the end of the input ends the conversion successfully. Fails with 1 on a null
// pointer, when ucs_units * 2 < len, on a stray continuation byte or a lead
// byte without its continuations, and when the output is full while units are
// still to come; *out_units then counts the units already written.
uint32_t VOS_Utf8ToUcs(const uint8_t *utf8, uint32_t len, uint16_t *ucs, uint32_t ucs_units,
                       uint32_t *out_units);

// Converts the UCS-2 units in `ucs` (`ucs_bytes` bytes, an odd last byte is not
// a unit) into GBK: units below 0x80 as one byte, others as their two-byte code,
// lead byte first. No terminator is written. Fails with 1 on a null pointer, a
// unit without a GBK code, or a unit that does not fit into what is left of
// `gbk_size`; nothing is written past the buffer. *out_len is the number of
// bytes written, also on failure.
uint32_t VOS_Unicode2GBK(const uint16_t *ucs, uint32_t ucs_bytes, uint8_t *gbk, uint32_t gbk_size,
                         uint32_t *out_len);

// The two-byte GBK code of `ucs`, or 0 when the table has none (no GBK code is
// 0, and units below 0x80 are not in the table).
uint16_t VOS_GetGBKByUnicode(uint16_t ucs);

// Converts `len` bytes of UTF-8 into a new NUL-terminated GBK text taken with
// VOS_Malloc (module id 0); the caller owns it and frees it with VOS_Free.
// *out must be null on entry. Fails with 1 on a null pointer, a non-null *out,
// `len` 0, a failed conversion or a failed allocation; *out then stays null and
// nothing stays allocated.
uint32_t VOS_Utf8toGBK(const char *utf8, uint32_t len, char **out, uint32_t *out_len);
