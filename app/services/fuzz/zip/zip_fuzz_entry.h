// One entry point for a hostile zip archive: the bytes are checked as
// PelkZip::UnzipOpenFile(path, password) checks an archive, with the
// password kZipFuzzPassword. The mutation test drives it with damaged
// copies of the seed corpus; the libFuzzer target with its own inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelk::app::fuzz {

inline constexpr std::string_view kZipFuzzPassword = "pelk-fuzz";

// Whether the archive opened with every entry whole; the same input always
// gives the same answer.
bool zip_one_input(const uint8_t *data, size_t size);

}  // namespace pelk::app::fuzz
