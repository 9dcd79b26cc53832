// A broken stream is requested again after the real pause of 20 s.
#include "GroupFixture.h"

using namespace sdktest;

TEST_F(GroupTest, ABrokenStreamIsRequestedAgainAfterTwentySeconds) {
    ASSERT_EQ(CUiGroupIn3::ResendDelay(), 20000);
    testsupport::TempDir dir("sdk-resend20");
    const int32_t server = StartAndLogin(
        {"--config", dir.write("sim.json", R"({"rules":[{"match":{"index":1},"faults":{"close_after_ms":200}}]})")});
    RecordingHandler& handler = NewHandler(Group());
    const int32_t task = AddTask(0xF002, 19, "{\"CHANNEL\":1,\"DATATYPE\":0,\"VEHICLEID\":3}", server, &handler);
    ASSERT_EQ(LoginTask(task), 0u);
    // Waits until the break has made the entry's nResendDelay equal the default pause of 20000 ms,
    // the sign that a resend is pending.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Entry(task).nResendDelay == 20000; }));

    const auto logined = log_.Wait(0x10000C, milliseconds(30000));
    ASSERT_TRUE(logined);
    EXPECT_EQ(logined->transNo, 19);
    EXPECT_TRUE(sim_->WaitLine({"session 2 register type=61442"}));
    // Measured from the moment the recording handler saw the break to the moment the connection
    // report was logged.
    const auto waited = std::chrono::duration_cast<milliseconds>(logined->at - handler.BreakAt()).count();
    // The lower bound leaves one millisecond for rounding between the two clocks; the upper bound
    // leaves 5 s for the login itself.
    EXPECT_GE(waited, 19999);
    EXPECT_LE(waited, 25000);
    // Once the resend has logged in, the pending pause is cleared to -1.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Entry(task).nResendDelay == -1; }));
}
