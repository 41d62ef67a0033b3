// Hostile-input entry of the profile loader: the bytes as a JSON profile,
// then as a secrets text, into scratch records. A refusal must leave the
// records unchanged; an accepted text must be NUL-terminated in its field.
#pragma once

#include <cstddef>
#include <cstdint>

int ipsc_profile_entry(const uint8_t *data, size_t size);
