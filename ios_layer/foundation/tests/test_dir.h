// A private temporary folder per test, removed with everything in it; and a
// scope that points $PELK_HOME at such a folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/tests/support/temp_dir.h"
#include "platform/tests/support/scoped_env.h"

namespace pelk::ios::test {

class TempDir : public pelk_test::TempDir {
public:
    TempDir() : pelk_test::TempDir("pelk-foundation") { EXPECT_FALSE(path().empty()); }
};

using pelk_test::ScopedEnv;

}  // namespace pelk::ios::test
