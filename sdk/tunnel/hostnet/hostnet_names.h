// Names of interfaces and network services before they reach the host: the
// kernel, resolvectl and the resolver file take them as they are, so a name
// is checked once, at the edge, against the one form every host tool and
// the kernel's interface namespace accept.
#pragma once

#include <cstddef>
#include <cstdint>

// The kernel's interface names hold at most 15 characters and a NUL (IFNAMSIZ).
inline constexpr size_t HOSTNET_NAME_MAX = 15;

// true when name is 1 to 15 characters of A-Z a-z 0-9 _ . : -, does not
// start with '-' (a tool would read it as an option) and is not "." or ".."
// (which the kernel refuses as interface names).
bool HOSTNET_Name_IsValid(const char *name);

// HOSTNET_Name_IsValid, and on refusal one error line under `module`:
// "[65535][<what> refused][reason:<why>, name "<name shown safely>"]".
bool HOSTNET_Name_Check(uint32_t module, const char *what, const char *name);
