/*
 * Checks the defaults store from typed readings in memory down to the file behind it. The usual
 * pattern is to change one instance and then open a second on the same path, which can know only
 * what reached the disk. Other tests damage or block the file, or write to it from two threads or
 * two instances, and expect no change to be lost. Each file lives in a fresh temporary folder, so
 * tests don't see each other's data, and log captures are set up before the calls whose lines they
 * count.
 */
#include "ios_layer/foundation/user_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "ios_layer/foundation/container.h"
#include "ios_layer/foundation/file_io.h"
#include "ios_layer/foundation/tests/log_capture.h"
#include "ios_layer/foundation/tests/test_dir.h"
#include "ios_layer/foundation/value_json.h"

namespace pelk::ios {
namespace {

void write_text(const std::string &path, const std::string &text) {
    // Binary mode keeps the bytes exactly as given, and the stream closes on return, so the file
    // is complete before a test opens it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::set<std::string> folder_names(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

mode_t mode_of(const std::string &path) {
    // Zeroed so that a failed stat, which does not stop the test, yields mode 0 rather than stray
    // bits. The 0777 mask then drops the file type and leaves the permissions.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(UserDefaults, TypedReadingsFollowThePlatform) {
    test::TempDir dir;
    UserDefaults d(dir.file("d.json"));
    d.set_object("s", Value(" 12ab"));
    d.set_object("yes", Value("YES"));
    d.set_object("n", Value(7));
    d.set_object("zero", Value(0));
    d.set_object("t", Value(true));
    d.set_object("data", Value(Data{1}));
    d.set_object("list", Value(Array{Value(1)}));

    struct Case {
        const char *key;
        std::optional<std::string> text;
        int64_t integer;
        bool truth;
    };
    // Numbers have a text form but booleans do not: "n" reads as "7", while "t" has no string
    // although its integer is 1. "YES" has no leading digits, so its integer is 0 even though it
    // is true. Data, lists and absent keys give no string, 0 and false.
    const std::vector<Case> cases = {
        {"s", " 12ab", 12, true},
        {"yes", "YES", 0, true},
        {"n", "7", 7, true},
        {"zero", "0", 0, false},
        {"t", std::nullopt, 1, true},
        {"data", std::nullopt, 0, false},
        {"list", std::nullopt, 0, false},
        {"absent", std::nullopt, 0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(d.string_for_key(c.key), c.text) << c.key;
        EXPECT_EQ(d.integer_for_key(c.key), c.integer) << c.key;
        EXPECT_EQ(d.bool_for_key(c.key), c.truth) << c.key;
    }
    EXPECT_EQ(d.object_for_key("data"), Value(Data{1}));
    EXPECT_FALSE(d.object_for_key("absent"));
    // Seven keys were set; asking for "absent" must not have added an eighth.
    EXPECT_EQ(d.dictionary_representation().size(), 7u);
}

TEST(UserDefaults, ChangesAreOnDiskWhenTheSetterReturns) {
    test::TempDir dir;
    const std::string path = dir.file("prefs/d.json");
    // A folder of its own, so that the listing at the end shows only what the defaults created.
    ASSERT_EQ(mkdir(dir.file("prefs").c_str(), 0700), 0);
    {
        UserDefaults d(path);
        d.set_object("appLanguage", Value("zh-Hans"));
        d.set_object("lastSelected", Value("2"));
        d.set_object("gone", Value(1));
        d.remove_object("gone");
        d.remove_object("never-there");
    }
    // A second instance has none of the first one's memory, so what it reports was read from the
    // file.
    UserDefaults again(path);
    EXPECT_EQ(again.dictionary_representation(),
              (Dictionary{{"appLanguage", Value("zh-Hans")}, {"lastSelected", Value("2")}}));
    // One JSON object, private to the user, and no temporary file left.
    FileContents file = read_file(path, UserDefaults::kMaxFileSize);
    ASSERT_EQ(file.status, FileContents::Status::kOk);
    std::optional<Value> parsed = value_from_json(file.bytes);
    ASSERT_TRUE(parsed && parsed->as_dictionary());
    EXPECT_EQ(mode_of(path), 0600u);
    // The lock file stays beside the data file by design of this check; a leftover temporary file
    // would appear as a third name.
    EXPECT_EQ(folder_names(dir.file("prefs")), (std::set<std::string>{"d.json", "d.json.lock"}));
}

struct Corruption {
    const char *name;
    std::string text;
};

TEST(UserDefaults, CorruptFileGivesEmptyDefaultsAndALogLine) {
    // Some rows are sound JSON that still can't serve as defaults: "array" has no dictionary at
    // the top, and "null member" holds a null, which no Value stands for. "too large" is 8 bytes
    // over the limit, 6 before the run of x and 2 after it.
    const std::vector<Corruption> cases = {
        {"garbage", "\x01\x02garbage"},
        {"empty", ""},
        {"truncated", R"({"appLanguage": "zh-)"},
        {"array", "[1, 2]"},
        {"null member", R"({"a": null})"},
        {"too deep", std::string(100, '[') + std::string(100, ']')},
        {"too large", "{\"a\":\"" + std::string(UserDefaults::kMaxFileSize, 'x') + "\"}"},
    };
    for (const Corruption &c : cases) {
        test::TempDir dir;
        const std::string path = dir.file("d.json");
        write_text(path, c.text);
        // The capture must exist before the constructor runs, because that is where the file is
        // read and the complaint logged.
        test::LogCapture log;
        UserDefaults d(path);
        EXPECT_TRUE(d.dictionary_representation().empty()) << c.name;
        EXPECT_EQ(log.count({"1 ", path, "unreadable"}), 1u) << c.name;
        // The next change replaces the file with a sound one.
        d.set_object("k", Value("v"));
        UserDefaults again(path);
        EXPECT_EQ(again.dictionary_representation(), (Dictionary{{"k", Value("v")}})) << c.name;
    }
}

TEST(UserDefaults, FailedWriteStaysPendingUntilSynchronizeSucceeds) {
    test::TempDir dir;
    const std::string path = dir.file("d.json");
    // A folder where the file belongs: reading fails and so does the rename.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    test::LogCapture log;
    UserDefaults d(path);
    d.set_object("k", Value("v"));
    // The failed write does not undo the change in memory.
    EXPECT_EQ(d.string_for_key("k"), "v");
    EXPECT_GE(log.count({"cannot write", path}), 1u);
    EXPECT_FALSE(d.synchronize());
    // rmdir succeeds only on an empty folder, so this also shows that the failed write left
    // nothing inside.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    // No setter is called again: synchronize itself has to write the change still pending from
    // before.
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(UserDefaults(path).string_for_key("k"), "v");
}

TEST(UserDefaults, RefusesAValueTooDeepForTheFile) {
    test::TempDir dir;
    UserDefaults d(dir.file("d.json"));
    Value deep(1);
    // The result is 1 inside kMaxJsonDepth arrays, which fits the JSON limit by itself. The
    // dictionary that holds all defaults in the file adds one more level and takes it over.
    for (size_t i = 0; i < kMaxJsonDepth; ++i) {
        deep = Value(Array{deep});
    }
    test::LogCapture log;
    d.set_object("deep", deep);
    // The value is refused outright and is not kept in memory either; otherwise every later write
    // of the whole dictionary would fail with it.
    EXPECT_FALSE(d.object_for_key("deep"));
    EXPECT_EQ(log.count({"deep", "too deep"}), 1u);
    d.set_object("fine", Value(1));
    EXPECT_EQ(UserDefaults(dir.file("d.json")).integer_for_key("fine"), 1);
}

TEST(UserDefaults, MemoryOnlyDefaultsWork) {
    UserDefaults d("");
    d.set_object("a", Value(true));
    EXPECT_TRUE(d.bool_for_key("a"));
    // A false here reports only that nothing was saved; the value set above stays readable.
    EXPECT_FALSE(d.synchronize());
}

// Two threads setting their own keys, and one key both write, through one
// instance: every key arrives in the file.
TEST(UserDefaults, TwoThreadsHammeringNeverLoseAWrite) {
    test::TempDir dir;
    const std::string path = dir.file("d.json");
    UserDefaults d(path);
    constexpr int kKeys = 150;
    // The reading at i / 2 asks for a key this thread has already set, so readings run alongside
    // the other thread's writes. Its result is dropped because only the overlap matters.
    auto hammer = [&](const std::string &prefix) {
        for (int i = 0; i < kKeys; ++i) {
            d.set_object(prefix + std::to_string(i), Value(i));
            d.set_object("shared", Value(prefix));
            (void)d.integer_for_key(prefix + std::to_string(i / 2));
        }
    };
    std::thread a(hammer, "a");
    std::thread b(hammer, "b");
    a.join();
    b.join();
    const Dictionary on_disk = UserDefaults(path).dictionary_representation();
    // 150 keys from each thread plus "shared" make 301.
    EXPECT_EQ(on_disk.size(), 2u * kKeys + 1);
    for (int i = 0; i < kKeys; ++i) {
        // ASSERT rather than EXPECT, since a missing key gives a null pointer that is dereferenced
        // below.
        ASSERT_NE(number_for_key(on_disk, "a" + std::to_string(i)), nullptr) << i;
        ASSERT_NE(number_for_key(on_disk, "b" + std::to_string(i)), nullptr) << i;
        EXPECT_EQ(*number_for_key(on_disk, "a" + std::to_string(i)), i);
        EXPECT_EQ(*number_for_key(on_disk, "b" + std::to_string(i)), i);
    }
    // The shared key holds one of the two last writes, the same in memory
    // and on disk.
    EXPECT_EQ(d.object_for_key("shared"), *value_for_key(on_disk, "shared"));
}

// Two instances on one file stand for two processes: each write merges into
// what the other wrote.
TEST(UserDefaults, TwoInstancesOnOneFileMergeTheirWrites) {
    test::TempDir dir;
    const std::string path = dir.file("d.json");
    UserDefaults app(path);
    UserDefaults other(path);
    constexpr int kKeys = 100;
    std::thread a([&] {
        for (int i = 0; i < kKeys; ++i) {
            app.set_object("app" + std::to_string(i), Value(i));
        }
    });
    std::thread b([&] {
        for (int i = 0; i < kKeys; ++i) {
            other.set_object("other" + std::to_string(i), Value(i));
        }
    });
    a.join();
    b.join();
    // 100 keys from each instance make 200. An instance that wrote out only its own memory would
    // erase the other's keys and leave fewer.
    EXPECT_EQ(UserDefaults(path).dictionary_representation().size(), 2u * kKeys);
    EXPECT_TRUE(app.synchronize());
    EXPECT_EQ(app.integer_for_key("other" + std::to_string(kKeys - 1)), kKeys - 1);
    // A removal travels the same way.
    other.remove_object("app0");
    // app0 was set through app itself, so synchronize must drop it from app's memory and not write
    // it back to the file.
    EXPECT_TRUE(app.synchronize());
    EXPECT_FALSE(app.object_for_key("app0"));
}

TEST(UserDefaults, StandardDefaultsLiveInTheDeliverableContainer) {
    test::TempDir dir;
    // The home folder and the deliverable name are set before the first call to standard(), which
    // hands out the same instance from then on, with a path built from both.
    test::ScopedEnv home("PELK_HOME", dir.path().c_str());
    ASSERT_TRUE(set_deliverable_name(kAppDeliverable));
    UserDefaults &d = UserDefaults::standard();
    EXPECT_EQ(&d, &UserDefaults::standard());
    const std::string prefs = dir.path() + "/containers/PelkClient/Library/Preferences";
    EXPECT_EQ(d.path(), prefs + "/user_defaults.json");
    // Nothing in this test creates these folders, so standard() must have made them, open to the
    // user alone.
    EXPECT_EQ(mode_of(prefs), 0700u);
    EXPECT_EQ(mode_of(dir.path() + "/containers/PelkClient"), 0700u);
    d.set_object("NotFirstTimeInstall", Value(true));
    EXPECT_TRUE(UserDefaults(d.path()).bool_for_key("NotFirstTimeInstall"));
}

}  // namespace
}  // namespace pelk::ios
