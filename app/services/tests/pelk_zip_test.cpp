#include "app/services/pelk_zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/tests/support/shell.h"
#include "platform/tests/support/temp_dir.h"

namespace pelk::app {
namespace {

std::string Shell(const std::string &command) {
    const pelk_test::CommandResult r = pelk_test::RunCommand(command);
    return r.output + "exit=" + std::to_string(r.status) + "\n";
}

void Write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PelkZip, ArchivesFilesThatUnzipListsAndTests) {
    pelk_test::TempDir dir("pelk-zip");
    const std::string big(300000, 'x');
    Write(dir.path() + "/a.log", "first log\n");
    Write(dir.path() + "/b.log", big);
    const std::string archive = dir.path() + "/PelkClientUI.zip";
    PelkZip zip;
    ASSERT_TRUE(zip.CreateZipFile(archive));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/a.log", "a.log"));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/b.log", "b.log"));
    ASSERT_TRUE(zip.CloseZipFile());
    EXPECT_FALSE(zip.CloseZipFile());  // nothing open any more

    EXPECT_EQ(Shell("unzip -Z1 '" + archive + "'"), "a.log\nb.log\nexit=0\n");
    EXPECT_NE(Shell("unzip -t '" + archive + "'").find("No errors detected"), std::string::npos);
    EXPECT_EQ(Shell("unzip -p '" + archive + "' a.log"), "first log\nexit=0\n");
    EXPECT_TRUE(PelkZip::UnzipOpenFile(archive));
    EXPECT_FALSE(PelkZip::UnzipOpenFile(dir.path() + "/a.log"));

    // An archive without entries is the 22-byte end record alone.
    const std::string empty = dir.path() + "/empty.zip";
    ASSERT_TRUE(zip.CreateZipFile(empty));
    ASSERT_TRUE(zip.CloseZipFile());
    EXPECT_NE(Shell("unzip -t '" + empty + "'").find("zipfile is empty"), std::string::npos);
}

TEST(PelkZip, RefusesUnsafeNamesLinksAndMissingFiles) {
    pelk_test::TempDir dir("pelk-zip");
    Write(dir.path() + "/a.log", "x");
    Write(dir.path() + "/victim", "keep me");
    ASSERT_EQ(symlink((dir.path() + "/a.log").c_str(), (dir.path() + "/link.log").c_str()), 0);
    // A link where the archive goes is replaced, never written through.
    ASSERT_EQ(symlink((dir.path() + "/victim").c_str(), (dir.path() + "/out.zip").c_str()), 0);

    PelkZip zip;
    EXPECT_FALSE(zip.addFileToZip(dir.path() + "/a.log", "a.log"));  // no archive open
    ASSERT_TRUE(zip.CreateZipFile(dir.path() + "/out.zip"));
    for (const char *name : {"", "/etc/passwd", "../a.log", "x/../../a", "a\\b", "./a", "a//b"}) {
        EXPECT_FALSE(zip.addFileToZip(dir.path() + "/a.log", name)) << name;
    }
    EXPECT_FALSE(zip.addFileToZip(dir.path() + "/link.log", "link.log"));
    EXPECT_FALSE(zip.addFileToZip(dir.path() + "/missing.log", "missing.log"));
    EXPECT_FALSE(zip.addFileToZip(dir.path(), "folder"));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/a.log", "logs/a.log"));
    ASSERT_TRUE(zip.CloseZipFile());
    EXPECT_EQ(Shell("unzip -Z1 '" + dir.path() + "/out.zip'"), "logs/a.log\nexit=0\n");
    EXPECT_EQ(Shell("cat '" + dir.path() + "/victim'"), "keep meexit=0\n");
}

}  // namespace
}  // namespace pelk::app
