// The checks of the profile forms: the connection name, the gateway address
// (an IPv4 dotted quad or a host name) and the port, and the limits applied
// while the user types. Plain functions over the typed text, shared by the
// new-profile form and the edit form.
//
// They are written by hand, character by character: no pattern engine reads
// the user's bytes. A name and an address are data only; they travel to the
// engine as text and never become part of a path or a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ios_layer/uikit/unicode_text.h"

namespace pelk::app {

// The engine's name and address fields are 128 bytes with the terminating
// zero: a name may hold 127 bytes, and at most 127 characters.
inline constexpr size_t kConnectionNameMaxBytes = 127;
inline constexpr size_t kConnectionNameMaxCharacters = 127;
// The address field is cut to this many UTF-16 units while typed, once it
// reaches 128 bytes.
inline constexpr size_t kAddressMaxUnits = 127;
inline constexpr size_t kAddressCutFromBytes = 128;
// A host name is at most 63 characters (the length of one DNS label,
// RFC 1035 section 2.3.4, which is as far as these forms look).
inline constexpr size_t kHostNameMaxUnits = 63;
// Ports are 16-bit (RFC 793).
inline constexpr int64_t kPortLimit = 65536;
// Five digits make every port; a change starting past them is refused.
inline constexpr size_t kPortMaxDigits = 5;

// The connection name: 0 to 127 characters, each an ASCII letter or digit,
// ".", "_" or a CJK unified ideograph from U+4E00 to U+9FA5. Spaces, emoji,
// "/" and every other character fail; so does text that is not UTF-8.
bool isValidName(std::string_view name);

// Four dot-separated decimal numbers of one to three ASCII digits, each at
// most 255; leading zeros pass ("010.001.0.1").
bool isValidatIP(std::string_view text);

// A host name, tested in this order: 1 to 63 characters (UTF-16 units);
// neither the first nor the last is "-"; every character is an ASCII
// letter or digit, "-", ".", "/" or ":"; the part after the last "." (the
// whole text without one) holds an ASCII letter, so "1.2.3.4a" passes and
// "256.1.1.1" and "abc.de." fail.
bool isValidWebUrl(std::string_view text);

// isValidatIP or isValidWebUrl.
bool isValidAddress(std::string_view text);

// The address as the forms take it: without the spaces and tabs around it,
// which a paste brings along and which no address holds.
std::string_view trimmedAddress(std::string_view text);

// What is wrong with a gateway address (already trimmed), for a message
// that names it. The address field wants the gateway's IPv4 address or host
// name alone: a scheme ("https://"), a port after it ("vpn.example.com:
// 8443", the port has a field of its own) or a path make no address the
// engine can reach, whatever the host-name check would let through. The
// one path the engine takes on purpose passes: a host name, "/" and the
// name of one virtual gateway behind that public host ("vpn.example.com/
// vt1"; the engine puts the name in front of its request paths). An IPv6
// address is told as such first: its colons are no port.
enum class AddressProblem {
    kNone,
    kScheme,              // "scheme://" in front
    kBrokenScheme,        // a scheme with a slash or the colon missing or
                          // turned ("ftp:/", "http//", "https:", "http:\\")
    kPort,                // ":" and digits at the end
    kPortWithPath,        // ":" and digits, then "/" and whatever follows
    kSpaceSeparatedPort,  // spaces or tabs and digits at the end
    kPath,                // a "/" other than one virtual gateway's name
    kTrailingDot,         // a last "."
    kIpv6,                // an IPv6 address, bare or in brackets: the
                          // gateway is reached over IPv4
    kInvalid,             // neither an IPv4 address nor a host name otherwise
};
AddressProblem addressProblem(std::string_view address);
// The part of the address that problem names, as the person typed it: the
// scheme ("https://", "ftp:/"), the port (":8443"; ":4433/" with what
// follows the slash; "4433" for one after a space) or the path ("/vpn/");
// empty for the other problems.
std::string_view addressPart(std::string_view address, AddressProblem problem);

// The port check at save, the same in the new-profile and the edit form:
// one to five ASCII digits ("0" and leading zeros pass) of a value from 0
// to 65535. An empty port fails: a profile without one cannot connect.
bool isValidPort(std::string_view text);

// The port field's input filter: a change starting at the sixth character
// or later is refused; a deletion passes; an insertion passes when it holds
// ASCII digits only.
bool portChangeAllowed(ui::TextRange range, std::string_view replacement);

// The limits applied at every change of a field; each gives the text the
// field should hold instead, or nothing when the text stays. The port has
// none: a port past 65535 stays as typed, and the save refuses it with
// its reason (isValidPort), so that no digit the person typed goes unseen.
//
// Address: from 128 bytes on, a text of more than 127 UTF-16 units keeps
// the longest prefix of whole characters within 127 units; a character is
// never split, so a prefix may end a unit or more short of 127.
std::optional<std::string> addressCut(std::string_view text);
// Name: while no input method is composing, a text of 128 bytes or more
// keeps the longest prefix of whole characters within 127 bytes.
std::optional<std::string> nameCut(std::string_view text, bool composing);

}  // namespace pelk::app
