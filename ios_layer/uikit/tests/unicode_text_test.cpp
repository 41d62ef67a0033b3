#include "ios_layer/uikit/unicode_text.h"

#include <gtest/gtest.h>

namespace pelk::ui {
namespace {

TEST(UnicodeText, Placeholder) {
    EXPECT_EQ(utf16_length("a"), 1u);
}

}  // namespace
}  // namespace pelk::ui
