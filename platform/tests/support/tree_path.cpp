#include "platform/tests/support/tree_path.h"

#include <mutex>
#include <set>
#include <string>

namespace pelk_test {
namespace {

// Paths are handed out as C strings (they stand where string literals stood:
// argument lists, access(), execlp()), so each one is kept once for the
// rest of the program; a set never moves its elements.
const char *kept(const char *tree, const char *relative) {
    static std::mutex mutex;
    static std::set<std::string> paths;
    std::string path = std::string(tree) + "/" + relative;
    std::lock_guard<std::mutex> lock(mutex);
    return paths.insert(std::move(path)).first->c_str();
}

}  // namespace

const char *source_path(const char *relative) {
    return kept(PELK_TEST_SOURCE_DIR, relative);
}

const char *build_path(const char *relative) {
    return kept(PELK_TEST_BUILD_DIR, relative);
}

}  // namespace pelk_test
