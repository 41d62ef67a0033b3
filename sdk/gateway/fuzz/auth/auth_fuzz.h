// Fuzz entries of the login replies: the binary user record of a GET login
// and the redirect text of a form login, each handed to its reader as the
// receive left it, on a context as a login leaves it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace auth_fuzz {

// 1 when the login was accepted (or went on to the host identity step).
int login_record(const uint8_t *data, size_t size);
int form_reply(const uint8_t *data, size_t size);

}  // namespace auth_fuzz
