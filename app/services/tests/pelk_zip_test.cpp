#include "app/services/pelk_zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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

// An archive made with a password: every entry is encrypted, unzip and
// Python's zipfile read it with the password and refuse it without or with
// another; the check of our own reader agrees. A wrong password passes the
// encryption header's one check byte once in 256 entries; Python then fails
// in inflating or in the CRC check instead of at the header, which is as much
// a refusal.
TEST(PelkZip, APasswordArchiveOpensOnlyWithItsPassword) {
    pelk_test::TempDir dir("pelk-zip");
    std::string big;
    for (int i = 0; i < 40000; ++i) {
        big += std::to_string(i * 7919) + "\n";
    }
    Write(dir.path() + "/a.log", "first log\n");
    Write(dir.path() + "/b.log", big);
    const std::string archive = dir.path() + "/secret.zip";
    const std::string password = "pässwörd 1";
    PelkZip zip;
    ASSERT_TRUE(zip.CreateZipFile(archive, password));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/a.log", "a.log"));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/b.log", "logs/b.log"));
    ASSERT_TRUE(zip.CloseZipFile());

    const std::string python =
        "python3 -c 'import sys, zipfile, zlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "pw = sys.argv[2].encode() if len(sys.argv) > 2 else None\n"
        "for i in z.infolist():\n"
        "    try:\n"
        "        data = z.read(i, pwd=pw)\n"
        "        print(i.filename, i.flag_bits & 1, len(data), data[:10])\n"
        "    except (RuntimeError, zlib.error, zipfile.BadZipFile):\n"
        "        print(i.filename, i.flag_bits & 1, \"refused\")\n"
        "' '" +
        archive + "'";
    EXPECT_EQ(Shell(python + " '" + password + "'"), "a.log 1 10 b'first log\\n'\nlogs/b.log 1 " +
                                                         std::to_string(big.size()) +
                                                         " b'0\\n7919\\n158'\nexit=0\n");
    EXPECT_EQ(Shell(python), "a.log 1 refused\nlogs/b.log 1 refused\nexit=0\n");
    EXPECT_EQ(Shell(python + " 'pässwörd 2'"), "a.log 1 refused\nlogs/b.log 1 refused\nexit=0\n");

    EXPECT_EQ(Shell("unzip -P '" + password + "' -p '" + archive + "' a.log"),
              "first log\nexit=0\n");
    EXPECT_NE(Shell("unzip -P '" + password + "' -t '" + archive + "'").find("No errors detected"),
              std::string::npos);
    EXPECT_EQ(Shell("unzip -P wrong -p '" + archive + "' a.log 2>/dev/null").find("first log"),
              std::string::npos);

    // Among a thousand wrong passwords some pass an entry's check byte: none
    // of them opens an entry, for Python nor for our reader.
    EXPECT_EQ(Shell("python3 -c 'import sys, zipfile, zlib\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "opened = 0\n"
                    "for n in range(1000):\n"
                    "    for i in z.infolist():\n"
                    "        try:\n"
                    "            z.read(i, pwd=(\"wrong %d\" % n).encode())\n"
                    "            opened += 1\n"
                    "        except (RuntimeError, zlib.error, zipfile.BadZipFile):\n"
                    "            pass\n"
                    "print(opened)\n"
                    "' '" +
                    archive + "'"),
              "0\nexit=0\n");
    int opened = 0;
    for (int n = 0; n < 1000; ++n) {
        opened += PelkZip::UnzipOpenFile(archive, "wrong " + std::to_string(n)) ? 1 : 0;
    }
    EXPECT_EQ(opened, 0);

    struct Case {
        const char *password;
        bool opens;
    };
    for (const Case &c : std::vector<Case>{
             {"pässwörd 1", true}, {"pässwörd 2", false}, {"", false}, {"pässwörd 1 ", false}}) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(PelkZip::UnzipOpenFile(archive, c.password), c.opens);
    }
    // Without a password the file still opens as an archive.
    EXPECT_TRUE(PelkZip::UnzipOpenFile(archive));

    // An archive that Info-ZIP's zip encrypted reads the same way.
    const std::string foreign = dir.path() + "/foreign.zip";
    ASSERT_EQ(
        Shell("cd '" + dir.path() + "' && zip -q -P '" + password + "' foreign.zip a.log b.log"),
        "exit=0\n");
    EXPECT_TRUE(PelkZip::UnzipOpenFile(foreign, password));
    EXPECT_FALSE(PelkZip::UnzipOpenFile(foreign, "pässwörd 2"));
}

TEST(PelkZip, AnEmptyPasswordOrNoneMakesPlainEntries) {
    pelk_test::TempDir dir("pelk-zip");
    Write(dir.path() + "/a.log", "plain\n");
    PelkZip zip;
    ASSERT_TRUE(zip.CreateZipFile(dir.path() + "/first.zip", ""));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/a.log", "a.log"));
    ASSERT_TRUE(zip.CloseZipFile());
    // The password of a closed archive is gone: the next archive is plain.
    ASSERT_TRUE(zip.CreateZipFile(dir.path() + "/secret.zip", "pw"));
    ASSERT_TRUE(zip.CloseZipFile());
    ASSERT_TRUE(zip.CreateZipFile(dir.path() + "/second.zip"));
    EXPECT_TRUE(zip.addFileToZip(dir.path() + "/a.log", "a.log"));
    ASSERT_TRUE(zip.CloseZipFile());
    for (const char *name : {"/first.zip", "/second.zip"}) {
        SCOPED_TRACE(name);
        const std::string archive = dir.path() + name;
        EXPECT_EQ(Shell("unzip -p '" + archive + "' a.log"), "plain\nexit=0\n");
        EXPECT_TRUE(PelkZip::UnzipOpenFile(archive, ""));
        // A password given for plain entries is not needed and does no harm.
        EXPECT_TRUE(PelkZip::UnzipOpenFile(archive, "any"));
    }
    EXPECT_FALSE(PelkZip::UnzipOpenFile(dir.path() + "/missing.zip", "pw"));
    EXPECT_FALSE(PelkZip::UnzipOpenFile(dir.path() + "/a.log", "pw"));
}

// A damaged entry fails the check whatever the password: the checksum or
// the stream gives it away.
TEST(PelkZip, ADamagedEntryFailsTheCheck) {
    pelk_test::TempDir dir("pelk-zip");
    Write(dir.path() + "/a.log", std::string(5000, 'a') + "end\n");
    for (const char *password : {"", "pw"}) {
        SCOPED_TRACE(password);
        const std::string archive = dir.path() + "/x.zip";
        PelkZip zip;
        ASSERT_TRUE(zip.CreateZipFile(archive, password));
        ASSERT_TRUE(zip.addFileToZip(dir.path() + "/a.log", "a.log"));
        ASSERT_TRUE(zip.CloseZipFile());
        ASSERT_TRUE(PelkZip::UnzipOpenFile(archive, password));
        std::fstream f(archive, std::ios::in | std::ios::out | std::ios::binary);
        // Inside the entry's data: past the local header and, when
        // encrypted, its 12-byte encryption header.
        f.seekp(60);
        char c = 0;
        f.seekg(60);
        f.get(c);
        f.seekp(60);
        f.put(static_cast<char>(c ^ 0x5a));
        f.close();
        EXPECT_FALSE(PelkZip::UnzipOpenFile(archive, password));
    }
}

}  // namespace
}  // namespace pelk::app
