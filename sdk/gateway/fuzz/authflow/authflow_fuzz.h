// Fuzz entries of the follow-up replies of a logged-in client: the password
// change reply text and the host identity answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace authflow_fuzz {

// The reply text read after the binary login (with a numeric session) and
// after the form login (without): each maps to one password-change code.
// 1 when the change was accepted.
int mpwd_reply(const uint8_t *data, size_t size);

// One answer of the host identity step. Answers that ask for the next packet
// post the step (nothing is sent); the others end the step with one report.
// 1 when the host was accepted or the next step was asked for.
int hostid_reply(const uint8_t *data, size_t size);

}  // namespace authflow_fuzz
