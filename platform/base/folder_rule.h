// The one rule for folders a privileged program or a store trusts: nobody
// but the folder's owner (and root) may add, rename or remove what it
// holds. Whoever else may write to a folder can move an entry away and put
// one of their own in its place, so every caller that builds on a folder's
// contents checks it through this.
#pragma once

#include <sys/stat.h>

namespace pelk {

// True when the folder's group or others may write to it, that is, change
// what it holds.
inline bool others_may_write(const struct stat &st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace pelk
