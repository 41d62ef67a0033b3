// The owned descriptor and the private temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/base/temp_folder.h"
#include "platform/base/unique_fd.h"
#include "platform/tests/support/temp_dir.h"

namespace {

// F_GETFD fails on a closed number. The kernel hands out the lowest free number, so a later open
// can make a closed one look open again; check before opening anything else.
bool IsOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int OpenNull() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesOnceWhateverHappensToIt) {
    int raw = -1;
    {
        pelk::UniqueFd fd(OpenNull());
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(static_cast<bool>(fd));
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw)) << "closed at the end of its scope";

    pelk::UniqueFd a(OpenNull());
    const int first = a.get();
    pelk::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid()) << "a moved-from owner holds nothing";
    EXPECT_EQ(b.get(), first);
    EXPECT_TRUE(IsOpen(first));

    pelk::UniqueFd c(OpenNull());
    const int second = c.get();
    b = std::move(c);
    // c was opened while first was still in use, so the two numbers differ and this check cannot
    // be fooled by reuse.
    EXPECT_FALSE(IsOpen(first)) << "the descriptor replaced by a move is closed";
    EXPECT_EQ(b.get(), second);
    pelk::UniqueFd &same = b;
    b = std::move(same);
    EXPECT_TRUE(IsOpen(second)) << "a move onto itself keeps the descriptor";

    // The argument is opened before reset closes the old descriptor, so the new one cannot take
    // the number held in second.
    b.reset(OpenNull());
    EXPECT_FALSE(IsOpen(second)) << "reset closes what was held";
    // After release nothing closes this descriptor on its own, so the test has to do it at the
    // end.
    const int third = b.release();
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(IsOpen(third)) << "a released descriptor stays open for its new owner";
    ::close(third);
}

TEST(UniqueFd, ACloseKeepsErrnoAndReportsItsOwnFailure) {
    pelk::UniqueFd fd(OpenNull());
    errno = ENOSPC;
    fd.reset();
    EXPECT_EQ(errno, ENOSPC) << "the failure that led to the close stays readable";

    pelk::UniqueFd ok(OpenNull());
    EXPECT_TRUE(ok.close());
    EXPECT_FALSE(ok.valid());
    pelk::UniqueFd none;
    EXPECT_FALSE(none.close()) << "nothing to close is a failed close";
}

TEST(TempFolder, IsFreshPrivateAndNamedByItsPrefix) {
    const pelk_test::TempDir base("pelk-temp-folder");
    ASSERT_FALSE(base.path().empty());
    const std::string a = pelk::make_temp_folder("pelk-x", base.path());
    const std::string b = pelk::make_temp_folder("pelk-x", base.path());
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(a.rfind(base.path() + "/pelk-x-", 0), 0u) << a;
    EXPECT_EQ(a.size(), base.path().size() + std::string("/pelk-x-XXXXXX").size()) << a;
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700, not
    // merely include it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Cleared first, so that ENOENT below can come only from the failed call, whose parent folder
    // does not exist.
    errno = 0;
    EXPECT_EQ(pelk::make_temp_folder("pelk-x", base.file("missing")), "");
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
