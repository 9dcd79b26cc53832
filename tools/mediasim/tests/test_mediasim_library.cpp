// The recorder's library as a client searches it: calendar, time-bar and file
// searches against the default library and a library of the config, refused
// requests, what the config may say, and the live stream a plain simulator
// sends.
#include <gtest/gtest.h>
#include <json/json.h>
#include <mediacom/MediaCmdHead.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/DevicePackets.h"
#include "testsupport/MediaSim.h"
#include "testsupport/MediaSimClient.h"
#include "testsupport/TempDir.h"
#include "testsupport/Wait.h"

namespace {

using mediasimtest::Bytes;
using mediasimtest::Client;
using mediasimtest::DatedFrameReader;
using mediasimtest::Fmt;
using mediasimtest::MessagePacket;
using mediasimtest::RegisterPacket;
using mediasimtest::RunCommand;
using mediasimtest::Sim;
using std::chrono::milliseconds;

// Every expected time below is built from this day plus offsets, so kDay + 4 * kHour + 600 is
// 04:10:00 and kDay + 5 * kHour - 1 is 04:59:59 on that day.
constexpr int64_t kDay = 1717200000;  // 2024-06-01 00:00:00 UTC, the default library's day
constexpr int64_t kHour = 3600;
// The answer type each test expects is the request type minus 0xF000: a calendar request 0xF004 is
// answered as 4, files 0xF005 as 5 and the time bar 0xF006 as 6.
constexpr uint32_t kCalendar = 0xF004;
constexpr uint32_t kFiles = 0xF005;
constexpr uint32_t kTimeBar = 0xF006;

// A text that fails to parse is reported as a non-fatal failure naming the text, and the value
// read so far is still returned, so the caller's comparison also runs.
Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << text;
    return v;
}

// An empty indentation gives one-line JSON, which keeps the got/want pairs in failure messages
// readable.
std::string Text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Builds one expected TIMESEGLIST entry; location 1 is what the expectations use for every default
// segment and for configured or standard-day segments that set none.
Json::Value Segment(int64_t channel, int64_t start, int64_t end, int64_t location = 1) {
    Json::Value s;
    s["CHANNEL"] = Json::Int64(channel);
    s["STARTTIME"] = Json::Int64(start);
    s["ENDTIME"] = Json::Int64(end);
    s["LOCATION"] = Json::Int64(location);
    return s;
}

// Builds one expected FILELIST entry without "FILESIZE", since CheckSearches checks sizes on their
// own and strips them before comparing.
Json::Value File(const std::string& name, int64_t channel, int64_t type, int64_t start, int64_t end) {
    Json::Value f;
    f["FILENAME"] = name;
    f["CHANNEL"] = Json::Int64(channel);
    f["RECORDTYPE"] = Json::Int64(type);
    f["STARTTIME"] = Json::Int64(start);
    f["ENDTIME"] = Json::Int64(end);
    return f;
}

// A null item list becomes an empty array, so a search that finds nothing is expected to carry an
// empty list rather than no list member.
Json::Value Answer(int64_t vehicle, const char* list, const Json::Value& items) {
    Json::Value a;
    a["ERRORCODE"] = 0;
    a["VEHICLEID"] = Json::Int64(vehicle);
    a[list] = items.isNull() ? Json::Value(Json::arrayValue) : items;
    return a;
}

// Entries keep the order given, and JSON array equality is order-sensitive, so days must be listed
// as the answer sorts them. RESULT is a channel mask with bit channel-1: 15 is channels 1..4, 5 is
// channels 1 and 3, 6 is channels 2 and 3.
Json::Value Days(std::initializer_list<std::pair<const char*, int>> days) {
    Json::Value list(Json::arrayValue);
    for (const auto& [date, mask] : days) {
        Json::Value d;
        d["DATE"] = date;
        d["RESULT"] = mask;
        list.append(d);
    }
    return list;
}

struct SearchCase {
    const char* name;
    uint32_t type;
    std::string param;
    Json::Value expected;  // the answer's "PARAM" ("FILESIZE" checked apart)
};

// Sends each request on one command session and compares the answers.
void CheckSearches(int port, const std::vector<SearchCase>& cases) {
    // One session carries every case, so each search also shows that the earlier ones left the
    // session usable.
    Client c(port);
    ASSERT_TRUE(c.connected());
    // The counter starts at 100 and grows before each send, so the first request carries 101 and
    // every answer must echo its own number.
    int32_t transNo = 100;
    for (const SearchCase& k : cases) {
        SCOPED_TRACE(k.name);
        ++transNo;
        // An ASSERT here leaves only this helper, not the calling test, so any later checks in the
        // test still run.
        ASSERT_TRUE(c.Send(MessagePacket(k.type, transNo, k.param)));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(head.type, k.type - 0xF000) << "answer types 4, 5 and 6";
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), transNo);
        Json::Value param = answer["PARAM"];
        // Sizes must be a whole rate times the file's seconds, with one rate for every file in the
        // answer: a 04:00:00..04:59:59 file spans 3600 seconds and a 04:10:00..04:14:59 file 300,
        // so the second must be exactly one twelfth of the first.
        if (param.isMember("FILELIST")) {
            // An estimate of the same rate for every file.
            int64_t rate = -1;
            for (Json::Value& f : param["FILELIST"]) {
                // ENDTIME is inclusive, hence the +1: 899 - 600 + 1 gives the 300 seconds of a
                // five-minute file.
                const int64_t seconds = f["ENDTIME"].asInt64() - f["STARTTIME"].asInt64() + 1;
                // Divisibility is asserted first, since the integer division below would otherwise
                // hide a remainder and derive a wrong rate.
                ASSERT_EQ(f["FILESIZE"].asInt64() % seconds, 0) << Text(f);
                if (rate < 0) {
                    rate = f["FILESIZE"].asInt64() / seconds;
                }
                EXPECT_EQ(f["FILESIZE"].asInt64(), rate * seconds) << Text(f);
                // Stripping the size from this copy of PARAM lets the rest of each entry equal the
                // File() built without one.
                f.removeMember("FILESIZE");
            }
            // A rate still below zero means the list was empty, which passes; otherwise the rate
            // must exceed 1000 bytes per second.
            EXPECT_TRUE(rate < 0 || rate > 1000) << rate;
        }
        EXPECT_EQ(param, k.expected) << "got " << Text(param) << "\nwant " << Text(k.expected);
    }
}

// No config is given, so searches run against the default library of four vehicles with four
// channels each.
TEST(MediaSimLibrary, DefaultLibraryAnswersTheThreeSearches) {
    Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);

    // Type 1 on channel 2 recurs every three hours at half past, 600 seconds each:
    // 00:30:00..00:39:59, 03:30:00..03:39:59, and so on to 21:30, eight segments.
    Json::Value type1(Json::arrayValue);
    for (int64_t h = 0; h < 24; h += 3) {
        type1.append(Segment(2, kDay + h * kHour + 1800, kDay + h * kHour + 2399));
    }
    // A time bar over 10:30:00..11:29:59 on all channels cuts the hour recordings at the window's
    // edges, so each channel yields 10:30:00..10:59:59 and 11:00:00..11:29:59, listed by channel,
    // then by start.
    Json::Value clipped(Json::arrayValue);
    for (int64_t c = 1; c <= 4; ++c) {
        clipped.append(Segment(c, kDay + 10 * kHour + 1800, kDay + 11 * kHour - 1));
        clipped.append(Segment(c, kDay + 11 * kHour, kDay + 11 * kHour + 1799));
    }
    // Unlike time-bar segments, files are not clipped: a query ending at 04:20 still returns the
    // whole 04:00:00..04:59:59 file, and channel 1's five-minute type 2 file follows its hour
    // file.
    Json::Value around4(Json::arrayValue);
    around4.append(File("/record/1/20240601/ch01_t0_040000-045959.264", 1, 0, kDay + 4 * kHour, kDay + 5 * kHour - 1));
    around4.append(File("/record/1/20240601/ch01_t2_041000-041459.264", 1, 2, kDay + 4 * kHour + 600,
                        kDay + 4 * kHour + 899));
    for (int64_t c = 2; c <= 4; ++c) {
        around4.append(File("/record/1/20240601/ch0" + std::to_string(c) + "_t0_040000-045959.264", c, 0,
                            kDay + 4 * kHour, kDay + 5 * kHour - 1));
    }
    Json::Value type4(Json::arrayValue);
    type4.append(File("/record/1/20240601/ch03_t4_143000-143459.264", 3, 4, kDay + 14 * kHour + 1800,
                      kDay + 14 * kHour + 2099));

    const std::string d = std::to_string(kDay);
    // In calendar requests CHANNEL is a mask (6 is channels 2 and 3), while in the time bar it is
    // one channel number; a file RECORDTYPE is a mask with bit type, so 16 asks for type 4.
    // SEARCHMODE 1 keeps alarm recordings only.
    CheckSearches(port, {
        {"type 0, every channel", kCalendar, R"({"RECORDTYPE":0,"SEARCHMODE":0,"VEHICLEID":1})",
         Answer(1, "CALENDARS", Days({{"20240601", 15}}))},
        {"type 0, alarms: the odd channels", kCalendar, R"({"RECORDTYPE":0,"SEARCHMODE":1,"VEHICLEID":1})",
         Answer(1, "CALENDARS", Days({{"20240601", 5}}))},
        {"type 1 on every channel", kCalendar, R"({"RECORDTYPE":1,"SEARCHMODE":1,"VEHICLEID":2})",
         Answer(2, "CALENDARS", Days({{"20240601", 15}}))},
        {"type 3 on channel 2", kCalendar, R"({"RECORDTYPE":3,"VEHICLEID":3})",
         Answer(3, "CALENDARS", Days({{"20240601", 2}}))},
        {"type 5 on channel 4", kCalendar, R"({"RECORDTYPE":5,"VEHICLEID":4})",
         Answer(4, "CALENDARS", Days({{"20240601", 8}}))},
        {"June, channels 2 and 3", kCalendar, R"({"CHANNEL":6,"MONTH":6,"RECORDTYPE":0,"VEHICLEID":1,"YEAR":2024})",
         Answer(1, "CALENDARS", Days({{"20240601", 6}}))},
        {"May holds nothing", kCalendar, R"({"MONTH":5,"RECORDTYPE":0,"VEHICLEID":1,"YEAR":2024})",
         Answer(1, "CALENDARS", Json::Value())},
        {"time bar of type 1 on channel 2", kTimeBar, R"({"CHANNEL":2,"RECORDTYPE":1,"VEHICLEID":2})",
         Answer(2, "TIMESEGLIST", type1)},
        {"time bar clipped to 10:30..11:29:59, by channel", kTimeBar,
         R"({"CHANNEL":0,"ENDTIME":)" + std::to_string(kDay + 11 * kHour + 1799) +
             R"(,"RECORDTYPE":0,"STARTTIME":)" + std::to_string(kDay + 10 * kHour + 1800) + R"(,"VEHICLEID":3})",
         Answer(3, "TIMESEGLIST", clipped)},
        {"time bar after the only type 4 segment", kTimeBar,
         R"({"RECORDTYPE":4,"STARTTIME":)" + std::to_string(kDay + 15 * kHour) + R"(,"VEHICLEID":1})",
         Answer(1, "TIMESEGLIST", Json::Value())},
        {"files of every type touching 04:00..04:20", kFiles,
         R"({"CHANNEL":0,"ENDTIME":)" + std::to_string(kDay + 4 * kHour + 1200) + R"(,"STARTTIME":)" +
             std::to_string(kDay + 4 * kHour) + R"(,"VEHICLEID":1})",
         Answer(1, "FILELIST", around4)},
        {"files of type 4 (mask 16) on channel 3", kFiles, R"({"CHANNEL":3,"RECORDTYPE":16,"VEHICLEID":1})",
         Answer(1, "FILELIST", type4)},
    });
    // With four vehicles, 4 * (4 * (24 + 8) + 4) works out to 528 recordings expected in the
    // startup line.
    EXPECT_TRUE(sim.WaitLine({"library vehicles=4 recordings=" + std::to_string(4 * (4 * (24 + 8) + 4))}));
}

// Vehicle 7 has two channels and vehicle 8 one; "days" adds a standard day on June 2nd, which the
// calendars show on every channel of both vehicles.
TEST(MediaSimLibrary, ConfiguredLibraryHoldsItsDaysAndSegments) {
    testsupport::TempDir dir("mediasim-library");
    const int64_t lateMay = kDay - 1800;               // 2024-05-31 23:30:00, into June 1st
    const int64_t midJune = kDay + 14 * 86400 + 12 * kHour;  // 2024-06-15 12:00:00
    const int64_t july = kDay + 30 * 86400 + 8 * kHour;      // 2024-07-01 08:00:00
    // The written file's path is what --config receives.
    const std::string config = dir.write("sim.json", R"({"library": {
        "vehicles": [{"id": 7, "channels": 2}, {"id": 8, "channels": 1}],
        "days": [)" + std::to_string(kDay + 86400 + 5) + R"(],
        "segments": [
            {"vehicle": 7, "channel": 1, "type": 0, "start": )" + std::to_string(lateMay) + R"(, "end": )" +
                                                 std::to_string(kDay + 1799) + R"(, "alarm": true, "location": 3},
            {"vehicle": 7, "channel": 2, "type": 0, "start": )" + std::to_string(midJune) + R"(, "end": )" +
                                                 std::to_string(midJune + 3599) + R"(, "location": 2},
            {"vehicle": 7, "channel": 2, "type": 3, "start": )" + std::to_string(july) + R"(, "end": )" +
                                                 std::to_string(july + 299) + R"(}
        ]}})");
    Sim sim({"-v", "--config", config});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    // Clipped to June 1st, the segment from May 31st 23:30 starts at kDay and keeps its configured
    // location 3.
    Json::Value late(Json::arrayValue);
    late.append(Segment(1, kDay, kDay + 1799, 3));
    // With no STARTTIME and an inclusive end at June 2nd 00:00:00, the midnight-crossing segment
    // comes back whole and the standard day contributes one-second segments on channels 1 and 2;
    // the mid-June segment lies after the end.
    Json::Value untilJune2(Json::arrayValue);
    untilJune2.append(Segment(1, lateMay, kDay + 1799, 3));
    untilJune2.append(Segment(1, kDay + 86400, kDay + 86400, 1));
    untilJune2.append(Segment(2, kDay + 86400, kDay + 86400, 1));
    // RECORDTYPE mask 8 selects type 3, and STARTTIME alone bounds only the start, so only July's
    // five-minute file matches; its path is built as the default library builds it.
    Json::Value julyFile(Json::arrayValue);
    julyFile.append(File("/record/7/20240701/ch02_t3_080000-080459.264", 2, 3, july, july + 299));
    // The segment from 23:30 to 00:29:59 marks channel 1 on both May 31st and June 1st, and only
    // it is an alarm apart from the standard day's. A June filter drops May 31st, and a channel
    // mask of 2 drops the channel 1 days.
    CheckSearches(port, {
        {"a segment over midnight counts on both days", kCalendar, R"({"RECORDTYPE":0,"VEHICLEID":7})",
         Answer(7, "CALENDARS", Days({{"20240531", 1}, {"20240601", 1}, {"20240602", 3}, {"20240615", 2}}))},
        {"alarms", kCalendar, R"({"RECORDTYPE":0,"SEARCHMODE":1,"VEHICLEID":7})",
         Answer(7, "CALENDARS", Days({{"20240531", 1}, {"20240601", 1}, {"20240602", 1}}))},
        {"June on channel 2", kCalendar, R"({"CHANNEL":2,"MONTH":6,"RECORDTYPE":0,"VEHICLEID":7,"YEAR":2024})",
         Answer(7, "CALENDARS", Days({{"20240602", 2}, {"20240615", 2}}))},
        {"type 3: the standard day and July", kCalendar, R"({"RECORDTYPE":3,"VEHICLEID":7})",
         Answer(7, "CALENDARS", Days({{"20240602", 2}, {"20240701", 2}}))},
        {"the year 2024", kCalendar, R"({"RECORDTYPE":5,"VEHICLEID":8,"YEAR":2024})",
         Answer(8, "CALENDARS", Days({{"20240602", 1}}))},
        {"clipped to June 1st", kTimeBar,
         R"({"CHANNEL":1,"ENDTIME":)" + std::to_string(kDay + 86399) + R"(,"RECORDTYPE":0,"STARTTIME":)" +
             std::to_string(kDay) + R"(,"VEHICLEID":7})",
         Answer(7, "TIMESEGLIST", late)},
        {"every channel up to June 2nd 00:00:00, by channel", kTimeBar,
         R"({"ENDTIME":)" + std::to_string(kDay + 86400) + R"(,"RECORDTYPE":0,"VEHICLEID":7})",
         Answer(7, "TIMESEGLIST", untilJune2)},
        {"July's file", kFiles, R"({"RECORDTYPE":8,"STARTTIME":)" + std::to_string(july - 10) + R"(,"VEHICLEID":7})",
         Answer(7, "FILELIST", julyFile)},
    });
}

// Each refused search gets an answer of its type with an error code and no
// list; a warning names it, and the session goes on.
TEST(MediaSimLibrary, BadSearchesAreAnsweredWithAnErrorCode) {
    Sim sim({"-v"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    struct Case {
        const char* name;
        uint32_t type;
        const char* param;
        int code;
        const char* warning;
    };
    // Code 2 marks a vehicle missing from the library, and code 3 a missing, mistyped or
    // out-of-range field; even an empty PARAM is answered with code 3 for the missing "VEHICLEID".
    const Case cases[] = {
        {"no such vehicle", kCalendar, R"({"RECORDTYPE":0,"VEHICLEID":99})", 2, "vehicle 99 is not in the library"},
        {"no vehicle", kCalendar, R"({"RECORDTYPE":0})", 3, "\"VEHICLEID\" is missing"},
        {"vehicle as a text", kCalendar, R"({"RECORDTYPE":0,"VEHICLEID":"1"})", 3, "\"VEHICLEID\" is not an integer"},
        {"no record type", kCalendar, R"({"VEHICLEID":1})", 3, "\"RECORDTYPE\" is missing"},
        {"record type 6", kCalendar, R"({"RECORDTYPE":6,"VEHICLEID":1})", 3, "\"RECORDTYPE\" 6 is outside 0..5"},
        {"search mode 2", kCalendar, R"({"RECORDTYPE":0,"SEARCHMODE":2,"VEHICLEID":1})", 3, "\"SEARCHMODE\""},
        {"month 13", kCalendar, R"({"MONTH":13,"RECORDTYPE":0,"VEHICLEID":1,"YEAR":2024})", 3, "\"MONTH\" 13"},
        {"month without year", kCalendar, R"({"MONTH":6,"RECORDTYPE":0,"VEHICLEID":1})", 3, "without \"YEAR\""},
        {"negative channel mask", kCalendar, R"({"CHANNEL":-1,"RECORDTYPE":0,"VEHICLEID":1})", 3, "\"CHANNEL\""},
        {"time bar ending before it starts", kTimeBar,
         R"({"ENDTIME":1717200000,"RECORDTYPE":0,"STARTTIME":1717200001,"VEHICLEID":1})", 3, "lies before"},
        {"time bar on channel 33", kTimeBar, R"({"CHANNEL":33,"RECORDTYPE":0,"VEHICLEID":1})", 3, "\"CHANNEL\" 33"},
        {"time bar of no vehicle", kTimeBar, R"({"RECORDTYPE":0,"VEHICLEID":5})", 2, "vehicle 5"},
        {"file types beyond the mask of 0..5", kFiles, R"({"RECORDTYPE":64,"VEHICLEID":1})", 3, "\"RECORDTYPE\" 64"},
        {"files of no vehicle", kFiles, R"({"VEHICLEID":0})", 2, "vehicle 0"},
        {"no PARAM at all", kFiles, "", 3, "\"VEHICLEID\" is missing"},
    };
    Client c(port);
    // Counting from 0 makes the first refused request transno 1, and the expected log line repeats
    // each number.
    int32_t transNo = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ++transNo;
        ASSERT_TRUE(c.Send(MessagePacket(k.type, transNo, k.param)));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(head.type, k.type - 0xF000);
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), transNo);
        EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), k.code);
        // Error answers carry no list member at all, not even an empty one, unlike successful
        // answers built by Answer.
        for (const char* list : {"CALENDARS", "TIMESEGLIST", "FILELIST"}) {
            EXPECT_FALSE(answer["PARAM"].isMember(list)) << list;
        }
        // This is the only client of this simulator, hence session 1, and the line must name the
        // request type, its transno, the error code and the case's own warning text.
        EXPECT_TRUE(sim.WaitLine({"session 1 warning search type=" + std::to_string(k.type),
                                  "transno=" + std::to_string(transNo) + " errorcode=" + std::to_string(k.code),
                                  k.warning}));
    }
    // Still served.
    ASSERT_TRUE(c.Send(MessagePacket(kCalendar, 99, R"({"RECORDTYPE":2,"VEHICLEID":1})")));
    // After every refusal the same session still answers a valid search: type 2 is found only on
    // channel 1, mask 1.
    MediaCmdHead head{};
    Json::Value answer;
    ASSERT_TRUE(c.RecvMessage(head, answer));
    EXPECT_EQ(answer["PARAM"], Answer(1, "CALENDARS", Days({{"20240601", 1}})));
    EXPECT_FALSE(c.closed());
}

// A configured answer wins over the library; without the library a search
// gets the plain default answer of its own type.
TEST(MediaSimLibrary, ConfiguredAnswersAndNoLibraryKeepTheOldAnswers) {
    // The expected answer type is listed apart because configured and library-less answers keep
    // the request's own type, while the library answers 0xF006 with 6.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        uint32_t type;
        uint32_t answerType;
        const char* param;
    };
    // LIBRARY_FALSE stands for the config path, which exists only after the temporary directory is
    // made. The last case answers only calendars from the config, so the time bar still comes from
    // the library and finds nothing between seconds 1 and 2.
    const Case cases[] = {
        {"an answer for the type", {"--answer", "0xF004={\"ERRORCODE\":0,\"DAYS\":[1]}"}, kCalendar, kCalendar,
         R"({"DAYS":[1],"ERRORCODE":0})"},
        {"no library", {"--no-library"}, kFiles, kFiles, R"({"ERRORCODE":0})"},
        {"no library in the config", {"--config", "LIBRARY_FALSE"}, kTimeBar, kTimeBar, R"({"ERRORCODE":0})"},
        {"the library answers the others", {"--answer", "0xF004={\"ERRORCODE\":0}"}, kTimeBar, 6,
         R"({"ERRORCODE":0,"TIMESEGLIST":[],"VEHICLEID":1})"},
    };
    testsupport::TempDir dir("mediasim-library");
    // One file turning the library off is written once and shared by every case that names it.
    const std::string off = dir.write("off.json", R"({"library": false})");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args = k.args;
        for (std::string& a : args) {
            if (a == "LIBRARY_FALSE") {
                a = off;
            }
        }
        Sim sim(args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        // Every case sends the same request; its one-second window at the epoch holds no library
        // recording, so a library answer carries an empty list.
        ASSERT_TRUE(c.Send(MessagePacket(k.type, 5, R"({"RECORDTYPE":0,"STARTTIME":1,"ENDTIME":2,"VEHICLEID":1})")));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(head.type, k.answerType);
        EXPECT_EQ(answer["HEAD"]["TRANSNO"].asInt(), 5);
        // The expected PARAM is parsed from text, and JSON object equality ignores member order.
        EXPECT_EQ(answer["PARAM"], Parse(k.param)) << Text(answer["PARAM"]);
    }
}

// Each broken library must make the simulator exit with status 2 and print the named complaint
// before it ever reports listening.
TEST(MediaSimLibrary, BadLibraryConfigsFailAtStart) {
    testsupport::TempDir dir("mediasim-library");
    // A valid segment that cases extend with one member, so each case differs from an accepted
    // segment only in what it adds.
    const std::string segment = R"("vehicle": 1, "channel": 1, "type": 0, "start": 1717200000, "end": 1717203599)";
    const std::string times = R"("start": 1717200000, "end": 1717200001)";
    struct Case {
        const char* name;
        std::string library;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown member", R"({"vehicle": []})", "unknown member \"vehicle\""},
        {"not an object", R"(5)", "the library must be an object"},
        {"a vehicle twice", R"({"vehicles": [{"id": 1}, {"id": 1}]})", "listed twice"},
        {"33 channels", R"({"vehicles": [{"id": 1, "channels": 33}]})", "\"channels\" must be an integer in 1..32"},
        {"a vehicle without id", R"({"vehicles": [{"channels": 2}]})", "needs \"id\""},
        {"days not a list", R"({"days": 1717200000})", "\"days\" must be an array"},
        {"a day in 1999", R"({"days": [946000000]})", "not a time"},
        {"record type 6", R"({"segments": [{)" + segment + R"(, "type": 6}]})", "\"type\" must be an integer in 0..5"},
        {"ends before it starts",
         R"({"segments": [{"vehicle": 1, "channel": 1, "start": 1717200001, "end": 1717200000}]})",
         "ends (1717200000) before it starts"},
        {"unknown vehicle", R"({"segments": [{"vehicle": 9, "channel": 1, )" + times + "}]}",
         "vehicle 9, which is not in"},
        {"channel beyond the vehicle's",
         R"({"vehicles": [{"id": 1, "channels": 2}], "segments": [{"vehicle": 1, "channel": 3, )" + times + "}]}",
         "which has 2 channels"},
        {"no start", R"({"segments": [{"vehicle": 1, "channel": 1, "end": 1717200001}]})", "needs \"start\""},
        {"alarm as a number", R"({"segments": [{)" + segment + R"(, "alarm": 1}]})", "\"alarm\" must be true or false"},
        {"unknown segment member", R"({"segments": [{)" + segment + R"(, "length": 5}]})", "unknown member \"length\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case overwrites the same file and wraps its text as the config's "library" member.
        const std::string config = dir.write("bad.json", "{\"library\": " + k.library + "}");
        std::string out;
        // Port 0 lets the system pick a free port, so no case needs a fixed one.
        EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + " --listen 127.0.0.1:0 --config " + config, out), 2);
        EXPECT_NE(out.find(k.message), std::string::npos) << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    }
    // Checks outside the library fail the same way: a negative rule "times" also exits with status
    // 2.
    const std::string badTimes = dir.write("times.json", R"({"rules": [{"times": -1}]})");
    std::string out;
    EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + " --listen 127.0.0.1:0 --config " + badTimes, out), 2);
    EXPECT_NE(out.find("\"times\" must be a non-negative integer"), std::string::npos) << out;

    std::string help;
    // --help succeeds with status 0 and must list the option that turns the library off.
    EXPECT_EQ(RunCommand(std::string(MEDIASIM_PATH) + " --help", help), 0);
    EXPECT_NE(help.find("--no-library"), std::string::npos);
}

// Without a stream format or a source file, a live register gets the test
// pattern in s20150608; "none" keeps every stream off, and a remote file
// that names no vehicle still gets nothing.
TEST(MediaSimLibrary, APlainSimulatorStreamsTheLivePattern) {
    testsupport::TempDir dir("mediasim-live");
    {
        Sim sim({"-v"});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        // A live register on a simulator with no stream settings is expected to start the built-in
        // pattern after the register answer.
        ASSERT_TRUE(c.Send(RegisterPacket(kMediaMsgRealTime)));
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        DatedFrameReader reader(Fmt::kS2015);
        // Polls the socket in 20 ms reads of up to 64 KiB, stamping each chunk with its arrival
        // time, until 30 frames have been parsed.
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            reader.Add(c.Recv(1 << 16, milliseconds(20)), testsupport::Clock::now());
            return reader.frames().size() >= 30;
        }));
        // No garbage means every received byte belonged to a well-formed s20150608 frame.
        EXPECT_EQ(reader.garbage(), 0u);
        std::string h264;
        for (size_t i = 0; i < 30; ++i) {
            const auto& f = reader.frames()[i];
            // Frame type 0 comes at frames 0 and 25 and type 1 elsewhere, so with 40 ms steps
            // there is one type 0 frame per second.
            EXPECT_EQ(f.type, i % 25 == 0 ? 0 : 1) << i;
            // Timestamps are milliseconds from the default library's day: frame 29 carries kDay *
            // 1000 + 1160.
            EXPECT_EQ(f.pts, uint64_t(kDay) * 1000 + i * 40) << i;
            h264.append(f.payload.begin(), f.payload.end());
        }
        // The concatenated payloads must form a raw H.264 stream that ffprobe decodes into 30
        // frames of 352 by 288.
        const std::string file = dir.write("live.h264", h264);
        std::string out;
        ASSERT_EQ(RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames,width,height -of csv=p=0 " + file, out), 0) << out;
        EXPECT_EQ(out, "352,288,30\n");
        EXPECT_TRUE(sim.WaitLine({"session 1 stream start format=s20150608 kind=live"}));
    }
    // Each quiet case registers successfully yet must receive no byte for 500 ms and log no stream
    // start.
    struct Quiet {
        const char* name;
        std::vector<std::string> args;
        uint32_t type;
    };
    const Quiet quiet[] = {
        {"format none", {"-v", "--stream-format", "none"}, kMediaMsgRealTime},
        {"format none in the config", {"-v", "--config", dir.write("none.json", R"({"stream": {"format": "none"}})")},
         kMediaMsgRealTime},
        {"a remote file of no library vehicle", {"-v"}, kMediaMsgRemoteFile},
    };
    for (const Quiet& k : quiet) {
        SCOPED_TRACE(k.name);
        Sim sim(k.args);
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        Client c(port);
        ASSERT_TRUE(c.Send(RegisterPacket(k.type)));  // "VEHICLEID":"V1"
        MediaCmdHead head{};
        Json::Value answer;
        ASSERT_TRUE(c.RecvMessage(head, answer));
        EXPECT_EQ(answer["PARAM"]["ERRORCODE"].asInt(), 0);
        EXPECT_TRUE(c.Recv(1, milliseconds(500)).empty());
        // Zero wait checks only the output seen so far, after the 500 ms of silence has already
        // given the simulator time to start a stream.
        EXPECT_FALSE(sim.WaitLine({"stream start"}, milliseconds(0)));
    }
}

}  // namespace
