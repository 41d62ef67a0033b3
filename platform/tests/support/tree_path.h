// Files of the source and build trees that tests read or start (corpora,
// scripts, programs). The build passes each one relative to its tree and
// only tree_path.cpp knows where the trees are, so every other test object
// is the same in every checkout and a compiler cache shared between clones
// serves it.
#pragma once

namespace pelk_test {

// The absolute path of `relative` in the source tree; the text lives as
// long as the program.
const char *source_path(const char *relative);

// The absolute path of `relative` in the build tree.
const char *build_path(const char *relative);

}  // namespace pelk_test
