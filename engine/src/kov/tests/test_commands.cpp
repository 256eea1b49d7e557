/*
 * test_commands.cpp - each statement of the command language raises its
 * events, with their arguments, in order.
 */
#include <gtest/gtest.h>

#include "recording_client.h"

using kovtest::Recorder;
using Events = std::vector<std::string>;

TEST(Commands, AssignmentRaisesVariablesChangedBeforeFinished)
{
    Recorder r;
    EXPECT_EQ(r.run("x = 5"), (Events{"commandStarted", "variablesChanged", "commandFinished"}));
    EXPECT_EQ(r.run("print(x, 'a')"), (Events{"commandStarted", "tout 4 5 a", "commandFinished"}));
}
