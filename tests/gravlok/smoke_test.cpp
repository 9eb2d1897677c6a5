/*
 * Checks that command text joins its parts with spaces, adds an ampersand for background runs, and
 * leaves no trailing space for an empty argument.
 */
#include <gtest/gtest.h>

#include "gravlok/command_runner.h"

TEST(CommandText, BackgroundCommandsEndInAmpersand) {
  EXPECT_EQ(gvk::command_text({"/sbin/gravlok/BlockIP", "10.0.0.1"}, true), "/sbin/gravlok/BlockIP 10.0.0.1 &");
  EXPECT_EQ(gvk::command_text({"/sbin/gravlok/InitFW", ""}, false), "/sbin/gravlok/InitFW");
}
