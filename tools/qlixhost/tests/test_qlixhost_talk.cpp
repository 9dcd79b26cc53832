// Talk and voice broadcast end to end: the script host with a private copy of
// the SDK core (its own settings file), the microphone a 1 kHz tone of SDL's disk
// driver, the simulator as the vehicle (a 500 Hz tone back, and what it
// hears decoded by libavcodec into WAV files), the talk recordings read with
// sox.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "HostProcess.h"
#include "Picture.h"
#include "testsupport/MediaSim.h"
#include "testsupport/TempDir.h"
#include "testsupport/ToneMeter.h"

using namespace hosttest;
using std::chrono::milliseconds;

namespace {

constexpr double kMicrophoneHz = 1000;
constexpr double kMicrophonePeak = 8000;
constexpr double kDeviceHz = 500;

// A folder with its own copy of the SDK and the settings beside it (the host
// finds that copy first through LD_LIBRARY_PATH), the microphone, the speaker
// and the simulator's talk folder.
class TalkRig {
public:
    explicit TalkRig(const std::string& settings) {
        std::filesystem::copy_file(QLIX3_LIBRARY, dir_.file("libqlix3.so"));
        testsupport::writeFile(dir_.file("ocxsetting.ini"), settings + "\n[drives]\nD=" + dir_.path() + "\n");
        std::string tone(8000 * 60 * 2, '\0');
        for (size_t i = 0; i < tone.size() / 2; ++i) {
            const auto s = int16_t(std::lround(kMicrophonePeak * std::sin(2 * M_PI * kMicrophoneHz * double(i) / 8000)));
            std::memcpy(&tone[i * 2], &s, 2);
        }
        testsupport::writeFile(dir_.file("microphone.raw"), tone);
        std::filesystem::create_directory(dir_.file("heard"));
    }
    std::vector<std::string> HostArgs() const { return {"--size", "640x360"}; }
    // Real time: the tone takes as long as it lasts.
    std::vector<std::string> HostEnv(bool microphone = true) const {
        return {"LD_LIBRARY_PATH=" + dir_.path(), "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + dir_.file("speaker.raw"),
                "SDL_DISKAUDIOFILEIN=" + dir_.file(microphone ? "microphone.raw" : "no-microphone.raw")};
    }
    std::string HeardDir() const { return dir_.file("heard"); }
    std::string File(const std::string& name) const { return dir_.file(name); }

private:
    testsupport::TempDir dir_{"qlixhost-talk"};
};

// 16-bit samples of a WAV file as sox reads it; empty when it cannot.
std::vector<int16_t> WavSamples(const std::string& path) {
    const std::string raw = RunCommand("sox '" + path + "' -t raw -e signed -b 16 -c 1 -r 8000 - 2>/dev/null");
    std::vector<int16_t> out(raw.size() / 2);
    std::memcpy(out.data(), raw.data(), out.size() * 2);
    return out;
}

std::vector<int16_t> Middle(const std::vector<int16_t>& s, size_t skip, size_t keep) {
    if (s.size() <= skip) return {};
    return std::vector<int16_t>(s.begin() + long(skip), s.begin() + long(std::min(s.size(), skip + keep)));
}

std::string Talk(int vehicle, int dataType, const std::string& more = "") {
    return "{\"CHANNEL\":1,\"DATATYPE\":" + std::to_string(dataType) + ",\"PLATECOLOR\":1,\"VEHICLEID\":" +
           std::to_string(vehicle) + more + "}";
}

}  // namespace

// For every talk codec the settings can name, the microphone's 1 kHz tone
// arrives at the vehicle as a 1 kHz tone of its level with the SNR the codec
// allows; the vehicle's 500 Hz tone comes out of the speaker and goes to
// d.wav, the microphone to p.wav ("SAVETO" d:/talk/call.wav through the drive
// map). The stop carries "CTRLFLAG" 4; the talk sends no keep-alive.
TEST(QlixHostTalk, TheMicrophoneReachesTheVehicleInEveryCodec) {
    const struct {
        int format;           // AudioEncFormat (and AudioInFormat where the variant needs it)
        const char* simCodec;
        const char* g726;
        const char* ima;
        double minSnr;
        int talkMs;
    } cases[] = {
        {6, "alaw", "msb", "wav", 30, 11500},  // long enough for a keep-alive it must not send
        {7, "mulaw", "msb", "wav", 30, 2500},
        {0, "g726", "msb", "wav", 15, 2500},
        {308, "g726le", "lsb", "wav", 15, 2500},
        {26, "ima", "msb", "wav", 15, 2500},
        {326, "imadvi", "msb", "dvi", 15, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.simCodec);
        TalkRig rig("[resource]\nAudioEncFormat=" + std::to_string(c.format) +
                    "\nAudioInFormat=" + std::to_string(c.format));
        mediasimtest::Sim sim({"-v", "--talk-codec", c.simCodec, "--talk-tone", "500", "--talk-g726", c.g726,
                               "--talk-ima", c.ima, "--talk-dir", rig.HeardDir()});
        const int port = sim.Port();
        ASSERT_GT(port, 0);
        HostProcess host(rig.HostArgs(), rig.HostEnv());
        int id = 1;
        ASSERT_EQ(Call(host, id++, "\"call\":\"StartLiveTask\",\"args\":" +
                                       ServerArgs(7, port, Talk(1, 2, ",\"SAVETO\":\"d:/talk/call.wav\"")))["result"],
                  Json::Value(0));
        const Json::Value logined = Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000C\",15000]",
                                         milliseconds(20000));
        ASSERT_TRUE(logined.isMember("result")) << logined;
        Call(host, id++, "\"host\":\"sleep\",\"args\":[" + std::to_string(c.talkMs) + "]",
             milliseconds(c.talkMs + 10000));
        EXPECT_EQ(Call(host, id++, "\"call\":\"StopMediaTask\",\"args\":[7]")["result"], Json::Value(0));
        const auto stop = sim.WaitLine({"command type=61443", "\"CTRLFLAG\":4"});
        EXPECT_TRUE(stop) << "the talk's stop";
        EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
        EXPECT_EQ(host.Wait(), 0);
        ASSERT_EQ(sim.Stop(), 0);

        const std::optional<std::string> reg = sim.WaitLine({"register type=61442", "\"DATATYPE\":2"});
        ASSERT_TRUE(reg);
        const std::string tag = "session " + std::to_string(std::atoi(reg->c_str() + 8)) + " ";
        EXPECT_TRUE(sim.Matching({tag, "talk", "bad"}).empty()) << "every packet as the vehicle expects it";
        EXPECT_TRUE(sim.Matching({tag, "keepalive count="}).empty()) << "a talk sends no keep-alive";
        EXPECT_TRUE(sim.WaitLine({tag + "closed", "keepalives=0"}, milliseconds(0)).has_value());

        const std::string heard = rig.HeardDir() + "/talk-session-" + tag.substr(8, tag.size() - 9) + ".wav";
        const testsupport::ToneMeasure atVehicle =
            testsupport::MeasureTone(Middle(WavSamples(heard), 1600, 8000), 8000, 900, 1100);
        std::printf("[ measure ] %s at the vehicle: %s\n", c.simCodec, testsupport::Describe(atVehicle).c_str());
        EXPECT_NEAR(atVehicle.hz, kMicrophoneHz, 2);
        EXPECT_NEAR(atVehicle.peak, kMicrophonePeak, kMicrophonePeak * 0.2);
        EXPECT_GE(atVehicle.snrDb, c.minSnr);

        // The recordings: both sides, each its own tone; and the speaker played the vehicle.
        const auto device = WavSamples(rig.File("talk/calld.wav"));
        const auto local = WavSamples(rig.File("talk/callp.wav"));
        ASSERT_GT(device.size(), 8000u) << "soxi reads d.wav with sound in it";
        ASSERT_GT(local.size(), 8000u) << "soxi reads p.wav with sound in it";
        EXPECT_NEAR(testsupport::MeasureTone(Middle(device, 1600, 6400), 8000, 400, 600).hz, kDeviceHz, 2);
        EXPECT_NEAR(testsupport::MeasureTone(Middle(local, 1600, 6400), 8000, 900, 1100).hz, kMicrophoneHz, 2);
        std::string speaker = testsupport::readFile(rig.File("speaker.raw"));
        std::vector<int16_t> played(speaker.size() / 2);
        std::memcpy(played.data(), speaker.data(), played.size() * 2);
        size_t first = 0;
        while (first < played.size() && std::abs(played[first]) < 200) ++first;
        const auto tone = Middle(played, first + 800, 4000);
        ASSERT_GT(tone.size(), 2000u) << "the vehicle is heard on the speaker";
        EXPECT_NEAR(testsupport::MeasureTone(tone, 8000, 400, 600).hz, kDeviceHz, 2);
    }
}

// A broadcast to two vehicles: both hear the microphone, and the second
// goes on hearing it when the first is stopped.
TEST(QlixHostTalk, ABroadcastReachesEveryVehicle) {
    TalkRig rig("[resource]\nAudioEncFormat=6");
    mediasimtest::Sim sim({"-v", "--talk-codec", "alaw", "--talk-dir", rig.HeardDir()});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host(rig.HostArgs(), rig.HostEnv());
    int id = 1;
    for (int vehicle : {1, 2}) {
        ASSERT_EQ(Call(host, id++, "\"call\":\"StartLiveTask\",\"args\":" + ServerArgs(vehicle, port, Talk(vehicle, 4)))
                      ["result"],
                  Json::Value(0));
        ASSERT_TRUE(Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000C\",15000]", milliseconds(20000))
                        .isMember("result"));
    }
    Call(host, id++, "\"host\":\"sleep\",\"args\":[2000]");
    EXPECT_EQ(Call(host, id++, "\"call\":\"StopMediaTask\",\"args\":[1]")["result"], Json::Value(0));
    const size_t before = sim.Matching({"talk bytes="}).size();
    Call(host, id++, "\"host\":\"sleep\",\"args\":[1500]");
    EXPECT_GT(sim.Matching({"talk bytes="}).size(), before + 25) << "the second vehicle still hears it";
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
    ASSERT_EQ(sim.Stop(), 0);
    std::set<std::string> sessions;
    for (const std::string& line : sim.Matching({"register type=61442", "\"DATATYPE\":4"})) {
        sessions.insert(std::to_string(std::atoi(line.c_str() + 8)));
    }
    ASSERT_EQ(sessions.size(), 2u);
    for (const std::string& n : sessions) {
        SCOPED_TRACE("session " + n);
        EXPECT_TRUE(sim.Matching({"session " + n + " ", "talk", "bad"}).empty());
        const auto heard = WavSamples(rig.HeardDir() + "/talk-session-" + n + ".wav");
        const testsupport::ToneMeasure m = testsupport::MeasureTone(Middle(heard, 1600, 8000), 8000, 900, 1100);
        EXPECT_NEAR(m.hz, kMicrophoneHz, 2) << testsupport::Describe(m);
        EXPECT_GE(m.snrDb, 30);
    }
}

// Without a microphone the talk cannot start: the host hears of it as the
// request's error (position 3, 0x80F00053) and a live video of the same
// host goes on.
TEST(QlixHostTalk, WithoutAMicrophoneTheTalkFails) {
    TalkRig rig("[resource]\nAudioEncFormat=6");
    mediasimtest::Sim sim({"-v", "--talk-codec", "alaw"});
    const int port = sim.Port();
    ASSERT_GT(port, 0);
    HostProcess host(rig.HostArgs(), rig.HostEnv(false));
    int id = 1;
    ASSERT_EQ(Call(host, id++, "\"call\":\"StartLiveTask\",\"args\":" + ServerArgs(3, port, Talk(3, 0)))["result"],
              Json::Value(0));
    ASSERT_TRUE(Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x10000C\",15000]", milliseconds(20000))
                    .isMember("result"));
    ASSERT_EQ(Call(host, id++, "\"call\":\"StartLiveTask\",\"args\":" + ServerArgs(4, port, Talk(4, 2)))["result"],
              Json::Value(0));
    const Json::Value failed =
        Call(host, id++, "\"host\":\"wait\",\"args\":[\"0x20F002\",15000,\"80F00053\"]", milliseconds(20000));
    ASSERT_TRUE(failed.isMember("result")) << failed;
    EXPECT_EQ(failed["result"][1], Json::Value(4));
    EXPECT_NE(failed["result"][5].asString().find("\"POS\":3"), std::string::npos) << failed;
    const auto talk = sim.WaitLine({"register type=61442", "\"DATATYPE\":2"});
    const auto live = sim.WaitLine({"register type=61442", "\"DATATYPE\":0"});
    ASSERT_TRUE(talk && live);
    const std::string talkSession = "session " + std::to_string(std::atoi(talk->c_str() + 8)) + " closed";
    const std::string liveSession = "session " + std::to_string(std::atoi(live->c_str() + 8)) + " closed";
    EXPECT_TRUE(sim.WaitLine({talkSession}).has_value()) << "the talk's connection is closed";
    EXPECT_FALSE(sim.WaitLine({liveSession}, milliseconds(0)).has_value()) << "the live video goes on";
    EXPECT_EQ(Call(host, id++, "\"host\":\"quit\"")["result"], Json::Value(0));
    EXPECT_EQ(host.Wait(), 0);
}
