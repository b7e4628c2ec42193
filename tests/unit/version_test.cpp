/*
 * Checks that one project version reaches the places that show it: the version header, the plugin
 * descriptor, the footer painted in the window and the reply to the native.info command. The
 * build's PLIVETFL_PROJECT_VERSION is the reference for them all.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_text.h"
#include "core/plugin_instance.h"
#include "plivetfl_version.h"
#include "python/native_commands.h"
#include "tests/unit/window_test_support.h"

namespace {

using VersionTest = WindowTest;

TEST_F(VersionTest, DescriptorFooterAndNativeInfoShowTheProjectVersion) {
    const std::string version = PLIVETFL_PROJECT_VERSION;
    EXPECT_EQ(std::string(PLIVETFL_VERSION), version);
    EXPECT_EQ(std::string(PLUGIN_DESCRIPTOR.version), version);

    bool footer = false;
    for (const CanvasOp& op : paint_recorded(900, 580).ops)
        footer = footer || (op.kind == CanvasOpKind::text && op.text == "v" + version);
    EXPECT_TRUE(footer) << "no footer text v" << version;

    std::string reply;
    // The version is searched as a quoted JSON value, so a longer version that merely begins with
    // it does not match.
    ASSERT_TRUE(run_native_command("{\"cmd\": \"native.info\"}", reply));
    EXPECT_NE(reply.find("\"bridge\": " + json_quote(version)), std::string::npos) << reply;
}

}  // namespace
