// A private state folder per test ($PELK_HOME), removed with everything in
// it, so that user defaults written by a test touch nothing else.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelk::app::test {

class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/pelk-app-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            path_ = tmpl;
        }
        EXPECT_FALSE(path_.empty());
        setenv("PELK_HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    const std::string &path() const { return path_; }
    // Writes text to a file below the folder, making its folders.
    std::string write(const std::string &name, const std::string &text) const {
        const std::string file = path_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    std::string path_;
};

}  // namespace pelk::app::test
