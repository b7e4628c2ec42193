#include <gtest/gtest.h>
#include "core/json_text.h"
TEST(JsonText, Placeholder) { EXPECT_EQ(json_quote("a"), "\"a\""); }
