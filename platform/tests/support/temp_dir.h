// Private temporary folders for the tests: each is made under $TMPDIR (else
// /tmp) and removed with everything in it when its owner ends, so that a
// test run leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace pelk_test {

class TempDir {
public:
    // `prefix` names the folder ("pelk-log" makes $TMPDIR/pelk-log-XXXXXX);
    // `base` is where it is made when given (a folder every user can reach,
    // for what a test runs as another user).
    explicit TempDir(const std::string &prefix = "pelk", const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Empty when the folder could not be made.
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Leaves the folder in place when the owner ends (to look at after a run).
    void Keep() { owner_ = -1; }

private:
    std::string path_;
    pid_t owner_;
};

// A state folder for the whole process: made on the first call (whose
// prefix names it), removed when the process exits. For tests whose engine
// keeps the folder in use (logs, tasks that outlive a test) until exit.
const std::string &ProcessStateFolder(const std::string &prefix = "pelk");

// Points PELK_HOME at the process's state folder; false when it could not
// be made.
bool UseProcessStateFolder(const std::string &prefix = "pelk");

// Every byte of every regular file below folder, one file after another:
// where a test looks for a secret that must not be stored in the clear.
std::string AllFileBytes(const std::string &folder);

}  // namespace pelk_test
