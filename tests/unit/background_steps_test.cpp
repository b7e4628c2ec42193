/*
 * Feeds sample bridge replies to background_step_wait_ms and compares the wait it returns, in
 * milliseconds, with the one expected.
 */
#include <gtest/gtest.h>

#include "core/background_steps.h"

namespace {

struct Case {
    const char* reply;
    int wait_ms;
};

TEST(BackgroundSteps, WaitComesFromTheReplyWithinItsBounds) {
    // The result stays within 5..5000: 0 and -40 give 5, 5001 and 20000 give 5000. A reply without
    // wait_ms gives 15.
    const Case cases[] = {
        {"{\"id\": null, \"ok\": true, \"result\": {\"more\": true, \"wait_ms\": 0}}", 5},
        {"{\"id\": null, \"ok\": true, \"result\": {\"more\": true, \"wait_ms\": 20000}}", 5000},
        {"{\"id\": null, \"ok\": true, \"result\": {\"more\": true}}", 15},
        {"{\"ok\": true, \"result\": {\"more\": true, \"wait_ms\": 250}}", 250},
        {"{\"ok\": true, \"result\": {\"more\": true, \"wait_ms\": -40}}", 5},
        {"{\"ok\": true, \"result\": {\"more\": true, \"wait_ms\":  6}}", 6},
        {"{\"ok\": true, \"result\": {\"more\": true, \"wait_ms\": 5001}}", 5000},
    };
    for (const Case& c : cases) EXPECT_EQ(background_step_wait_ms(c.reply), c.wait_ms) << c.reply;
}

}  // namespace
