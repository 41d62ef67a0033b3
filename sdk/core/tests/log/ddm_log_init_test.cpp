/*
 * Checks how the log folder, the error file, the core dump path and the core size limit are set
 * up, by running the start against a temporary folder and comparing the files and modes found
 * there afterwards. Each test picks a root, explicitly or through the environment, calls the
 * start, then reads the global path buffers and lists the folder. The root has to be chosen before
 * the start, which derives the paths from it. Those buffers and the root belong to the process, so
 * the fixture clears the log folder before a test and the root after it.
 */
#include "sdk/core/log/ddm_log_init.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/core/log/ddm_log.h"
#include "platform/core/vos_compat_mem.h"
#include "platform/core/vos_handle.h"
#include "platform/core/vos_mempt.h"
#include "platform/tests/support/temp_dir.h"

namespace {

// The static local runs the three starts once per process, however many tests call this. The
// checks are EXPECT because ASSERT needs a function returning void, and this lambda returns a
// bool.
void StartMemory() {
    static const bool started = [] {
        EXPECT_EQ(vosHandleInit(nullptr), 0u);
        EXPECT_EQ(vosMemPtInit(nullptr), 0u);
        EXPECT_EQ(KZQ_MemInit(nullptr), 0u);
        return true;
    }();
    (void)started;
}

// A file that is missing or cannot be opened reads as an empty string, so tests that must tell
// absent from empty also compare Entries.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every entry below dir, as paths relative to it (links are not followed).
std::set<std::string> Entries(const std::string &dir, const std::string &prefix = "") {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened counts as empty, which also ends the recursion there without
    // an error.
    if (d == nullptr) {
        return out;
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        out.insert(prefix + name);
        struct stat st {};
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The prefix grows with the depth: below "state" it is "state/", so the folder "log"
            // inside it comes back as "state/log".
            for (const auto &sub : Entries(path, prefix + name + "/")) {
                out.insert(sub);
            }
        }
    }
    closedir(d);
    return out;
}

class LogInit : public ::testing::Test {
protected:
    void SetUp() override {
        StartMemory();
        ASSERT_FALSE(tmp_.empty());
        pid_ = std::to_string(getpid());
        g_acLogDir[0] = '\0';
        // With the working directory inside the temporary folder, a file written under a relative
        // name turns up in Entries(tmp_) and breaks the exact comparisons below.
        ASSERT_EQ(chdir(tmp_.c_str()), 0) << "a write to the working directory would show here";
    }
    void TearDown() override { DDM_Log_SetRoot(nullptr); }
    // The file name starts with the process id, so for process 123 it is "123_LogInfo.log" in the
    // given folder.
    std::string ErrorFile(const std::string &dir) const {
        return dir + "/" + pid_ + "_LogInfo.log";
    }

    // Must stay declared before tmp_, which is initialised from it; members are initialised in
    // declaration order.
    pelk_test::TempDir dir_{"pelk-log"};
    std::string tmp_ = dir_.path();
    std::string pid_;
};

TEST_F(LogInit, FillsTheMatrixAndPreparesThePrivateLogFolder) {
    // The matrix is global and has to be all zero here, so this test needs a process in which the
    // start has not run yet.
    for (uint32_t m = 0; m < DDM_LOG_MOD_NUM; ++m) {
        for (uint32_t l = 0; l < DDM_LOG_LEVEL_NUM; ++l) {
            ASSERT_EQ(DDM_Log_IsEnable(m, l), 0u) << "before initialisation " << m << "/" << l;
        }
    }
    // Neither "state" nor "state/log" exists yet; the start is expected to create both.
    const std::string root = tmp_ + "/state";
    DDM_Log_SetRoot(root.c_str());
    ASSERT_EQ(DDM_Log_Init(), 0u);
    EXPECT_NE(g_pstLogFileLock, nullptr);
    for (uint32_t m = 0; m < DDM_LOG_MOD_NUM; ++m) {
        // Level 0 stays off for each module, while the levels from 1 up are switched on.
        EXPECT_EQ(DDM_Log_IsEnable(m, 0), 0u) << m;
        for (uint32_t l = 1; l < DDM_LOG_LEVEL_NUM; ++l) {
            EXPECT_EQ(DDM_Log_IsEnable(m, l), 1u) << m << "/" << l;
        }
    }
    EXPECT_EQ(std::string(g_acLogDir), root + "/log/");
    EXPECT_EQ(std::string(g_acDumpPath), root + "/log/pid_%P_index_%I.core");
    struct stat st {};
    ASSERT_EQ(lstat((root + "/log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0700 and
    // not merely contain it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The error file now lands in the log folder, owner-only, appended to.
    EXPECT_EQ(DDM_Log_ErrorLog("one %d\n", 1), 0u);
    EXPECT_EQ(DDM_Log_ErrorLog("two\n"), 0u);
    EXPECT_EQ(ReadFile(ErrorFile(root + "/log")), "one 1\ntwo\n");
    ASSERT_EQ(stat(ErrorFile(root + "/log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Comparing the whole set also catches stray files, such as a second log or a leftover probe
    // file.
    EXPECT_EQ(Entries(tmp_),
              (std::set<std::string>{"state", "state/log", "state/log/" + pid_ + "_LogInfo.log"}));
}

TEST_F(LogInit, StateFolderFromTheEnvironmentIsTheDefaultRoot) {
    // No DDM_Log_SetRoot here: the variable is used only while no explicit root is set.
    setenv("PELK_HOME", (tmp_ + "/home").c_str(), 1);
    ASSERT_EQ(DDM_Log_Init(), 0u);
    EXPECT_EQ(std::string(g_acLogDir), tmp_ + "/home/log/");
}

TEST_F(LogInit, LogFolderThatCannotBeCreatedLeavesItEmpty) {
    // "log" is taken by a file: the folder cannot be made, the start goes on,
    // and the error file goes to the root, never to the working directory.
    const std::string root = tmp_ + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    std::ofstream(root + "/log") << "not a folder";
    DDM_Log_SetRoot(root.c_str());
    ASSERT_EQ(DDM_Log_Init(), 0u);
    EXPECT_EQ(std::string(g_acLogDir), "");
    // Losing the folder does not stop the filter matrix from being filled, so lines can still pass
    // to a callback.
    EXPECT_EQ(DDM_Log_IsEnable(0, 1), 1u);
    // Two lines are expected: the failed mkdir, then the complaint that an empty folder name
    // draws, the same one that SetLogDirKeepsOneTrailingSlash gets for "".
    EXPECT_EQ(ReadFile(ErrorFile(root)), "[ddm log init failed][reason:mkdir " + root +
                                             "/log failed]\n[ddm log init failed][reason:dir is "
                                             "empty]\n");
    EXPECT_EQ(ReadFile(root + "/log"), "not a folder");
    EXPECT_EQ(Entries(tmp_),
              (std::set<std::string>{"root", "root/log", "root/" + pid_ + "_LogInfo.log"}));
}

TEST_F(LogInit, UnwritableRootCreatesNothing) {
    const std::string file = tmp_ + "/plain";
    std::ofstream(file) << "data";
    // A path below a plain file cannot be created by any user, so this root also works for a
    // superuser, who skips the second one.
    std::vector<std::string> roots = {file + "/below-a-file"};
    if (geteuid() != 0) {
        // Permission bits do not hold back the superuser.
        const std::string locked = tmp_ + "/locked";
        ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
        roots.push_back(locked);
    }
    for (const auto &root : roots) {
        DDM_Log_SetRoot(root.c_str());
        EXPECT_EQ(DDM_Log_Init(), 0u) << root;
        EXPECT_EQ(std::string(g_acLogDir), "") << root;
        // With neither a log folder nor a usable root there is nowhere to open the error file, and
        // the call reports 1.
        EXPECT_EQ(DDM_Log_ErrorLog("x\n"), 1u) << root;
    }
    EXPECT_EQ(ReadFile(file), "data");
    std::set<std::string> expected = {"plain"};
    if (geteuid() != 0) {
        expected.insert("locked");
    }
    // The locked folder is listed because the test made it; an entry such as "locked/log" would
    // make the sets differ.
    EXPECT_EQ(Entries(tmp_), expected);
}

TEST_F(LogInit, RootLinkedToAFileIsNotFollowed) {
    const std::string target = tmp_ + "/target";
    std::ofstream(target) << "keep";
    const std::string link = tmp_ + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The same link is tried as explicit root and as environment value, since each way could treat
    // links differently.
    for (bool through_env : {false, true}) {
        if (through_env) {
            // The explicit root of the first pass has to go, or the variable would not be
            // consulted.
            DDM_Log_SetRoot(nullptr);
            setenv("PELK_HOME", link.c_str(), 1);
        } else {
            DDM_Log_SetRoot(link.c_str());
        }
        EXPECT_EQ(DDM_Log_Init(), 0u) << through_env;
        EXPECT_EQ(std::string(g_acLogDir), "") << through_env;
        EXPECT_EQ(std::string(g_acDumpPath), "") << through_env;
    }
    EXPECT_EQ(ReadFile(target), "keep");
    // The link must still be there as an entry of its own, neither replaced by a folder nor
    // removed.
    EXPECT_EQ(Entries(tmp_), (std::set<std::string>{"link", "target"}));
}

TEST_F(LogInit, LinksInsideTheRootAreNotFollowed) {
    const std::string root = tmp_ + "/root";
    const std::string outside = tmp_ + "/outside";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    // The log folder is a link to a folder elsewhere: it is not used.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/log").c_str()), 0);
    DDM_Log_SetRoot(root.c_str());
    ASSERT_EQ(DDM_Log_Init(), 0u);
    EXPECT_EQ(std::string(g_acLogDir), "");
    // A start that followed the link would have left its error file in the outside folder.
    EXPECT_TRUE(Entries(outside).empty());
    EXPECT_NE(ReadFile(ErrorFile(root)).find("reason:mkdir " + root + "/log failed"),
              std::string::npos);

    // An error file that is a link to a file elsewhere is not written through.
    const std::string dir = tmp_ + "/logs";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string victim = outside + "/victim";
    std::ofstream(victim) << "intact";
    // The link sits at exactly the name the error file will have, process id included; otherwise
    // the write would create a separate file and prove nothing.
    ASSERT_EQ(symlink(victim.c_str(), ErrorFile(dir).c_str()), 0);
    // The folder itself is real and is accepted, so the refusal that follows concerns the last
    // path component alone.
    ASSERT_EQ(DDM_Log_Set_LogDir(dir.c_str()), 0u);
    EXPECT_EQ(DDM_Log_ErrorLog("through the link\n"), 1u);
    EXPECT_EQ(ReadFile(victim), "intact");
}

TEST_F(LogInit, SetLogDirKeepsOneTrailingSlash) {
    DDM_Log_SetRoot(tmp_.c_str());
    struct Case {
        const char *name;
        const char *dir;
        uint32_t result;
        std::string stored;
    };
    // The stored name needs room for the slash and the terminating zero: 1022 + 1 + 1 = 1024 fits,
    // while one more character makes 1025.
    const std::string longest(DDM_LOG_PATH_SIZE - 2, 'd');
    const std::string too_long(DDM_LOG_PATH_SIZE - 1, 'd');
    // No log folder is set while the first two complain, so their lines go to
    // the root's error file.
    const std::vector<Case> cases = {
        {"null leaves it", nullptr, 1, ""},
        {"empty clears it", "", 0, ""},
        {"slash added", "/a/b", 0, "/a/b/"},
        {"slash kept", "/a/b/", 0, "/a/b/"},
        {"1022 characters and a slash fit", longest.c_str(), 0, longest + "/"},
        {"1023 characters and a slash do not", too_long.c_str(), 1, ""},
    };
    // The rows share one global buffer and depend on their order. The null row finds the empty
    // name left by SetUp, and the last row shows that a name that is too long clears the one
    // stored just before it.
    for (const auto &c : cases) {
        EXPECT_EQ(DDM_Log_Set_LogDir(c.dir), c.result) << c.name;
        EXPECT_EQ(std::string(g_acLogDir), c.stored) << c.name;
    }
    EXPECT_EQ(ReadFile(ErrorFile(tmp_)),
              "[ddm log init failed][reason:dir is NULL]\n[ddm log init failed][reason:dir is "
              "empty]\n");
}

TEST_F(LogInit, FolderChecks) {
    const std::string file = tmp_ + "/f";
    std::ofstream(file) << "x";
    ASSERT_EQ(symlink(tmp_.c_str(), (tmp_ + "/dirlink").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
        uint32_t exists;
        uint32_t dump;
    };
    const std::vector<Case> cases = {
        {"folder", tmp_, 1, 0},
        {"folder with slash", tmp_ + "/", 1, 0},
        {"file", file, 0, 1},
        {"missing", tmp_ + "/none", 0, 1},
        {"link to a folder", tmp_ + "/dirlink", 0, 1},
        {"empty", "", 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DDM_Log_FolderExist(c.path.c_str()), c.exists) << c.name;
        // Cleared for each row, so that an empty path after a refusal means nothing was stored,
        // not that an earlier row's value was overlooked.
        g_acDumpPath[0] = '\0';
        EXPECT_EQ(DDM_Core_Set_DumpDir(c.path.c_str()), c.dump) << c.name;
        if (c.dump == 0) {
            // Both accepted rows give the same path, with and without the final slash, so the
            // separator is neither missing nor doubled.
            EXPECT_EQ(std::string(g_acDumpPath), tmp_ + "/pid_%P_index_%I.core") << c.name;
        } else {
            EXPECT_EQ(std::string(g_acDumpPath), "") << c.name;
        }
    }
    EXPECT_EQ(DDM_Log_FolderExist(nullptr), 0u);
    EXPECT_EQ(DDM_Core_Set_DumpDir(nullptr), 1u);
    EXPECT_EQ(DDM_Log_Ensure_LogDir(nullptr), 1u);
    EXPECT_EQ(DDM_Log_Ensure_LogDir(""), 0u);
    // Eight bytes are too few for the temporary path with the log folder added; the call must then
    // fail and leave a terminated empty string, not a cut path.
    char dir[8];
    EXPECT_EQ(DDM_Log_GetLogDir(nullptr, 8), 1u);
    DDM_Log_SetRoot(tmp_.c_str());
    EXPECT_EQ(DDM_Log_GetLogDir(dir, sizeof dir), 1u) << "does not fit";
    EXPECT_EQ(dir[0], '\0');
    EXPECT_EQ(DDM_Log_ErrorLog(nullptr), 1u);
}

TEST_F(LogInit, CoreLimitIsLeftAsInherited) {
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
    // Without this variable, enabling core dumps must succeed and leave both limits as they were.
    unsetenv("PELK_CORE_DUMPS");
    EXPECT_EQ(DDM_Core_Enable_CoreDump(), 0u);
    struct rlimit after {};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(after.rlim_max, before.rlim_max);

    // The size setter itself lowers and restores the soft limit.
    EXPECT_EQ(DDM_Core_Set_CoreFileSize(0), 0u);
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
    EXPECT_EQ(after.rlim_cur, 0u);
    // The hard limit has to survive the lowering: an unprivileged process cannot raise it again,
    // and the soft limit could then not be restored below.
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(DDM_Core_Set_CoreFileSize(before.rlim_cur), 0u);
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

}  // namespace
