// A live stream whose connection the server drops comes back by itself after
// the real pause of 20 s, picture and all.
#include "RealDecoderFixture.h"

using namespace sdktest;

TEST_F(RealDecoderTest, ADroppedLiveStreamIsLoggedInAgainAndShowsItsPicture) {
    ASSERT_EQ(CUiGroupIn3::ResendDelay(), 20000);
    testsupport::TempDir dir("sdk-e2e-drop");
    // The command session connects at its first send, so the stream's session
    // is the first connection.
    const int32_t server = StartStreaming(
        {"--config", dir.write("sim.json", R"({"rules":[{"match":{"index":1},"faults":{"close_after_ms":1500}}]})")});
    ASSERT_EQ(Send(0xF002, 7, "{\"CHANNEL\":1,\"DATATYPE\":0,\"VEHICLEID\":3}", server), 0);
    ASSERT_TRUE(Logined(7));
    const int32_t window = TaskOf(7).nWindows[0];
    ASSERT_NE(window, 0);
    EXPECT_TRUE(ShowsMovingPicture(window));

    // The break: the task waits for its resend with its decoder and window.
    ASSERT_TRUE(WaitPumping([&] { return TaskOf(7).nResendDelay == 20000; }));
    const auto brokeAt = testsupport::Clock::now();
    const CmdHistoryEntry waiting = TaskOf(7);
    EXPECT_EQ(waiting.nStreamId, -1);
    EXPECT_NE(waiting.pHandler, nullptr);
    EXPECT_EQ(waiting.nWindows[0], window);
    EXPECT_TRUE(sim_->WaitLine({"session 1 closed"}));

    ASSERT_TRUE(Logined(7, 2, milliseconds(30000)));
    const auto waited = std::chrono::duration_cast<milliseconds>(testsupport::Clock::now() - brokeAt).count();
    EXPECT_GE(waited, 19000);
    EXPECT_LE(waited, 26000);
    EXPECT_TRUE(sim_->WaitLine({"session 2 register type=61442"}));
    EXPECT_GT(TaskOf(7).nStreamId, 0);
    EXPECT_TRUE(ShowsMovingPicture(window)) << "the picture comes back";
}
