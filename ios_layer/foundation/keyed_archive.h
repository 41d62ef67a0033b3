// Keyed archive: a value and everything inside it stored as one binary
// property list (bplist00), laid out as an object graph in which objects refer
// to each other by UID, an index into "$objects":
//
//   { "$archiver": "NSKeyedArchiver",
//     "$version":  100000,
//     "$top":      { "root": UID(r) },
//     "$objects":  [ "$null", object 1, object 2, ... ] }
//
// Objects by the kind of value they hold:
//
//   string      a plist string (UTF-8 text without NUL)
//   number      a plist integer (signed 64-bit)
//   bool        a plist boolean
//   data        a plist data
//   array       { "NS.objects": [UID, ...], "$class": UID(c) }
//   dictionary  { "NS.keys": [UID, ...], "NS.objects": [UID, ...], "$class": UID(c) }
//               the keys refer to string objects, in the dictionary's key order
//   class       { "$classname": "NSArray", "$classes": ["NSArray", "NSObject"] }
//               ("NSDictionary" alike)
//
// UID 0 is the "$null" placeholder and stands for no object; a value always
// is one, so the reader refuses it anywhere but as the first entry. Equal
// strings and each class are written once and shared. The writer puts a
// container before its elements and the root at UID 1.
//
// The reader also takes what other writers of the format produce: the mutable
// classes "NSMutableArray" and "NSMutableDictionary", "NSMutableString"
// { "NS.string": text } and "NSMutableData" { "NS.data": bytes }, and objects
// in any order. It refuses anything else (reals, dates, sets, other classes),
// a UID out of range, a cycle, nesting deeper than kArchiveMaxDepth, and
// archives that would grow past kArchiveMaxValues values or
// kArchiveMaxDecodedBytes of text and data through shared references.
//
// Error texts name the fault and an object index, never a stored value, so
// they may go into a log line even when the archive holds a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ios_layer/foundation/value.h"

namespace pelk::ios {

// The largest archive either side handles (a keychain item's value).
inline constexpr size_t kArchiveMaxBytes = 4 * 1024 * 1024;
// Containers inside containers; profiles and results nest three deep.
inline constexpr size_t kArchiveMaxDepth = 32;
// Bounds on what one archive may unfold into: shared references let a few
// bytes name the same large object many times.
inline constexpr size_t kArchiveMaxValues = 100000;
inline constexpr size_t kArchiveMaxDecodedBytes = 16 * 1024 * 1024;

// The archive of root, or nothing (with the reason in *error when given) for
// a string that is not UTF-8 or holds a NUL, nesting deeper than
// kArchiveMaxDepth, or an archive larger than kArchiveMaxBytes.
std::optional<Data> keyed_archive(const Value &root, std::string *error = nullptr);

// The root object of an archive, or nothing (with the reason in *error when
// given) for anything that is not a well-formed archive of values.
std::optional<Value> keyed_unarchive(std::span<const uint8_t> archive,
                                     std::string *error = nullptr);

}  // namespace pelk::ios
