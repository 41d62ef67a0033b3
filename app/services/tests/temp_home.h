// A private state folder per test ($PELK_HOME), removed with everything in
// it, so that user defaults written by a test touch nothing else.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tests/support/temp_dir.h"

namespace pelk::app::test {

class TempHome {
public:
    TempHome() {
        EXPECT_FALSE(dir_.path().empty());
        setenv("PELK_HOME", dir_.path().c_str(), 1);
    }
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    const std::string &path() const { return dir_.path(); }
    // Writes text to a file below the folder, making its folders.
    std::string write(const std::string &name, const std::string &text) const {
        const std::string file = dir_.file(name);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    pelk_test::TempDir dir_{"pelk-app"};
};

}  // namespace pelk::app::test
