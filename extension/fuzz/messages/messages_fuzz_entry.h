// Hostile-input entry of the provider messages: one message body as the app
// (or anything that reaches the extension's channel) sends it. The entry
// reads it with the extension's reader and checks the reader's promises
// against an independent parse of the same text: the same action, the same
// level, each password the same text cut to its field, every field
// zero-ended, nothing kept for an action that does not use it. The
// libFuzzer target calls it with its own input; the gtest suite with every
// truncation and one-bit change of the good messages below, which are also
// the committed seed corpus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelk::ext::messages_fuzz {

// False when the reader broke a promise (the target then aborts).
bool provider_message_input(std::span<const uint8_t> body);

struct Seed {
    std::string name;
    std::string text;
};
// The messages the app sends, pretty-printed as it sends them.
std::vector<Seed> good_messages();

inline constexpr const char *kTarget = "extension_provider_message_fuzzer";

}  // namespace pelk::ext::messages_fuzz
