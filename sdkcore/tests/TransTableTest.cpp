// SDK transaction numbers: how commands are numbered and how events get the
// host's numbers back.
#include <gtest/gtest.h>

#include <string>

#include "Qlix3App.h"

namespace {

// The tick value FixedTick hands the app, so each test picks the tick that new SDK numbers are
// derived from.
uint32_t g_Tick = 0;
uint32_t FixedTick() { return g_Tick; }

// Builds a command that carries the host's number and group, lets FixToSdk rewrite nTransNo in
// place, and returns the rewritten number; text stays null unless a case passes JSON.
int32_t ToSdk(Cqlix3App& app, int32_t group, int32_t code, int32_t host, const char* text = nullptr) {
    videosdk_cmd_info cmd{};
    cmd.nCmd = code;
    cmd.nTransNo = host;
    cmd.pText = const_cast<char*>(text);
    cmd.nGroupId = group;
    app.FixToSdk(&cmd);
    return cmd.nTransNo;
}

// An event carries the SDK number, and FixToHost rewrites it with the host's number; unlike a
// command, the group is passed beside the struct.
int32_t ToHost(Cqlix3App& app, int32_t group, int32_t code, int32_t sdk) {
    videosdk_cmd_info ev{};
    ev.nCmd = code;
    ev.nTransNo = sdk;
    app.FixToHost(&ev, group);
    return ev.nTransNo;
}

}  // namespace

TEST(TransTable, CommandsAreNumberedAndTaskCommandsFindTheirTask) {
    Cqlix3App app;
    app.SetTickSourceForTests(&FixedTick);
    g_Tick = 123456;  // 23456 modulo 100000
    // Gives group 5 an empty table. Group 6 gets none, which the checks after the loop rely on.
    app.ResetTransTable(5);

    // Each step gives a command code, the host's number, optional text, the expected SDK number
    // and the reason. The first new number is 123456 % 100000 = 23456; the second, at the same
    // tick, finds 23456 taken and gets 23457.
    const struct {
        int32_t code;
        int32_t host;
        const char* text;
        int32_t sdk;
        const char* why;
    } steps[] = {
        {0xF002, 7, nullptr, 23456, "a new number from the tick"},
        {0xF002, 7, nullptr, 23457, "same millisecond: the next free number"},
        {0xF00A, 8, "{}", 23458, "any other code gets a new number"},
        {0xF003, 7, nullptr, 23457, "a stop finds the later of two requests with its host number"},
        {0xF008, 7, nullptr, 23457, "playback control acts on a task"},
        {0x10000E, 7, nullptr, 23457, "capture acts on a task"},
        {0x100013, 7, nullptr, 23457, "local recording acts on a task"},
        {0xF003, 9, nullptr, 9, "no request with that host number: the number stays"},
        {0xF003, 0, nullptr, 0, "a stop with 0 is not looked up"},
        {0xF002, 0, nullptr, 23459, "a new request with the host's number 0 gets a number of its own"},
        {0xF004, 0, "{}", 23460, "so does a second one: 0 never names two requests"},
        {0xF003, -7, nullptr, -7, "negative host numbers are not looked up"},
        {0xF007, 8, "{\"RETRY\":1}", 23458, "a repeated request gets the earlier number"},
        {0xF007, 8, "{\"RETRY\":\"1\"}", 23461, "RETRY as a string is no repeat"},
        {0xF007, 8, "{\"RETRY\":0}", 23462, "RETRY 0 is a new request"},
        {0xF007, 99, "{\"RETRY\":1}", 99, "a repeat of nothing keeps its number"},
        {0xF007, 8, "not json", 23463, "text that is not JSON is no repeat"},
    };
    // Order matters: lookups and repeats find entries made by earlier steps, such as host 7's
    // later request 23457 and host 8's 23458.
    for (const auto& s : steps) {
        EXPECT_EQ(ToSdk(app, 5, s.code, s.host, s.text), s.sdk) << s.why;
    }
    // Eight new numbers, 23456 to 23463, were handed out; lookups and repeats added no entries.
    EXPECT_EQ(app.TransTableSize(5), 8);
    // Both requests sent with host number 0 map back to 0, although each got its own SDK number.
    EXPECT_EQ(ToHost(app, 5, 0x10000C, 23459), 0) << "the host gets its 0 back";
    EXPECT_EQ(ToHost(app, 5, 0x10000C, 23460), 0);

    // A group without a table keeps the host's number, and TransTableSize reports -1 for it.
    EXPECT_EQ(ToSdk(app, 6, 0xF002, 7), 7) << "a group without a table keeps the host's numbers";
    EXPECT_EQ(app.TransTableSize(6), -1);

    g_Tick = 300000;  // 0 modulo 100000: no command is given the number 0
    // 300000 % 100000 is 0, yet the command gets 1.
    EXPECT_EQ(ToSdk(app, 5, 0xF00A, 11), 1);
    g_Tick = 0xFFFFFFFFu;  // the tick wraps; numbers stay below 100000 + entries
    // 0xFFFFFFFF is 4294967295, and 4294967295 % 100000 = 67295.
    EXPECT_EQ(ToSdk(app, 5, 0xF00A, 12), 67295);

    app.ResetTransTable(5);
    EXPECT_EQ(app.TransTableSize(5), 0) << "a new group of the same id starts afresh";
    // After the reset, host 7 is no longer found, so the stop keeps 7.
    EXPECT_EQ(ToSdk(app, 5, 0xF003, 7), 7);
}

TEST(TransTable, EventsGetTheHostsNumberAndSearchAnswersFreeTheirs) {
    Cqlix3App app;
    app.SetTickSourceForTests(&FixedTick);
    // With the tick fixed at 500, the four requests get 500, 501, 502 and 503 in turn.
    g_Tick = 500;
    app.ResetTransTable(3);
    const int32_t live = ToSdk(app, 3, 0xF002, 41);
    const int32_t calendar = ToSdk(app, 3, 0xF004, 42);
    const int32_t files = ToSdk(app, 3, 0xF005, 43);
    const int32_t timeBar = ToSdk(app, 3, 0xF006, 44);
    ASSERT_EQ(live, 500);
    ASSERT_EQ(timeBar, 503);

    // Events of a running task keep finding the host's number.
    EXPECT_EQ(ToHost(app, 3, 0x100007, live), 41);
    // Neither the 0x100007 and 0x10000C events nor the 0xF002 answer remove the live mapping; each
    // still yields 41.
    EXPECT_EQ(ToHost(app, 3, 0x10000C, live), 41);
    EXPECT_EQ(ToHost(app, 3, 0xF002, live), 41);

    // The final answer of a search frees its mapping: a later event with the
    // same number reaches the host with the SDK number.
    const struct {
        int32_t code;
        int32_t sdk;
        int32_t host;
    } searches[] = {{4, calendar, 42}, {5, files, 43}, {6, timeBar, 44}};
    // The first answer of each search maps back to the host's number and frees the entry, so an
    // identical second answer keeps the SDK number.
    for (const auto& s : searches) {
        EXPECT_EQ(ToHost(app, 3, s.code, s.sdk), s.host) << s.code;
        EXPECT_EQ(ToHost(app, 3, s.code, s.sdk), s.sdk) << s.code;
    }
    // Only the live request's entry is left.
    EXPECT_EQ(app.TransTableSize(3), 1);

    EXPECT_EQ(ToHost(app, 3, 0x100007, 777), 777) << "unknown numbers pass unchanged";
    EXPECT_EQ(ToHost(app, 9, 0x100007, live), live) << "another group's table is not consulted";
    // Removing group 3's table makes its numbers pass through unchanged, as for a group that never
    // had one.
    app.RemoveTransTable(3);
    EXPECT_EQ(ToHost(app, 3, 0x100007, live), live);
}
