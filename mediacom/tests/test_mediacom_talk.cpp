// Talk, voice broadcast and the talk recordings of a media session: the
// packets built from encoder frames, the microphone (SDL's disk driver fed a
// 1 kHz tone) arriving at a loopback peer, the broadcast's one packet for
// every session, the WAV files, and what happens without a microphone.
#include <cstdio>
#include <filesystem>
#include <map>

#include "AudioFileRecorder.h"
#include "AudioTools.h"
#include "ListenTools.h"
#include "MediaTalk.h"
#include "SessionKit.h"
#include "TalkPacket.h"
#include "VoiceBroadcast.h"
#include "audioengine.h"
#include "frameansy/FrameAnsyFactory.h"
#include "frameansy/FrameAnsy.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "testsupport/TempDir.h"

using namespace sessionkit;

namespace {

constexpr uint32_t kNoEncoder = 0x80F00053u;
constexpr int kAlawFormat = 6;   // AudioEncFormat: G.711 A-law, voice-engine mode 1
constexpr short kAlawMode = 1;

struct TalkPacketSeen {
    MediaCmdHead head{};
    std::string body;  // device header and payload
};

// The talk packets a peer received, up to count, within the bound.
std::vector<TalkPacketSeen> ReadTalk(Peer& peer, size_t count, int ms = 10000) {
    std::vector<TalkPacketSeen> out;
    const auto start = Clock::now();
    while (out.size() < count && MsSince(start) < ms) {
        TalkPacketSeen p;
        if (!peer.RecvPacket(p.head, p.body, 2000)) {
            break;
        }
        out.push_back(p);
    }
    return out;
}

uint16_t SeqOf(const TalkPacketSeen& p, size_t shift) {
    return uint16_t(uint8_t(p.body[shift + 2]) << 8 | uint8_t(p.body[shift + 3]));
}

// Each test process has one microphone: a 1 kHz tone (peak 8000) long enough
// for every test, through SDL's disk driver four times faster than real time.
class TalkTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        static testsupport::TempDir dir("mediacom-talk");
        s_Microphone = dir.file("microphone.raw");
        audiotools::WriteS16(s_Microphone, listentools::Tone(8000 * 120, 8000));
        listentools::UseDiskAudio(dir.file("played.raw"), s_Microphone);
    }
    void SetUp() override {
        SessionTest::SetUp();
        m_Saved = MediaBaseConfig();
        MediaBaseConfig().nAudioEncFormat = kAlawFormat;
        MediaBaseConfig().nTypeFor = 0;
        // The SDK hands one configuration to both; the encoder's codec is the audio engine's.
        ASSERT_EQ(RM_AudioInit(&MediaBaseConfig()), 0);
        setenv("SDL_DISKAUDIOFILEIN", s_Microphone.c_str(), 1);
    }
    void TearDown() override {
        SessionTest::TearDown();
        MediaBaseConfig() = m_Saved;
        RM_AudioInit(&m_Saved);
    }
    // A second session of the same group.
    std::unique_ptr<CMediaClient> NewSession(int32_t slot) {
        auto session = std::make_unique<CMediaClient>();
        EXPECT_EQ(session->Init(&m_pGroup->m_Proactor, &m_pGroup->m_DataQueue, &m_pGroup->m_SendQueue, slot), 0u);
        session->SetCallback(&m_Callback);
        return session;
    }

    static std::string s_Microphone;
    OCX_BASECONFIG m_Saved{};
    testsupport::TempDir m_Dir{"mediacom-talk-files"};
};
std::string TalkTest::s_Microphone;

}  // namespace

// The codec byte of the packets, and a packet of 320 encoder bytes in both
// layouts: typefor 1 drops the voice-engine header too (22-byte device header,
// 308 payload bytes, a head length of 330, 346 bytes on the wire), typefor 0
// keeps it behind "01cd" (26 + 312).
TEST(TalkPacket, CodecsAndBothLayouts) {
    const struct {
        int32_t format;
        uint8_t codec;
    } codecs[] = {{0, 8}, {1, 1}, {6, 6}, {21, 21}, {28, 28}, {29, 8}, {308, 8}, {326, 26}, {-1, 8}};
    for (const auto& c : codecs) {
        EXPECT_EQ(CTalkPacket::CodecOf(c.format), c.codec) << c.format;
    }

    std::vector<uint8_t> frame(320);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 1);
    // What the buffer held before must not show through the header.
    std::vector<uint8_t> packet(CTalkPacket::kMaxPacket, 0xEE);
    const struct {
        int32_t typeFor;
        int head;
        int payload;
        size_t shift;
    } layouts[] = {{1, 22, 308, 0}, {0, 26, 312, 4}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.typeFor);
        std::unique_ptr<CFrameAnsy> writer(CreateTalkFrameAnsy(l.typeFor));
        for (uint16_t seq = 0; seq < 2; ++seq) {
            int32_t headLen = 0;
            const int n = CTalkPacket::Build(*writer, l.typeFor, 26, frame.data(), int(frame.size()), packet.data(),
                                             &headLen);
            ASSERT_EQ(n, 16 + l.head + l.payload);
            EXPECT_EQ(headLen, l.head);
            const MediaCmdHead head = MediaParseHead(packet.data());
            EXPECT_TRUE(MediaHasMagic(packet.data()));
            EXPECT_EQ(head.length, l.head + l.payload);
            EXPECT_EQ(head.type, 0xF009u);
            EXPECT_EQ(head.checksum, MediaChecksum(packet.data() + 16, head.length));
            const uint8_t* h = packet.data() + 16;
            if (l.shift == 4) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "01cd");
            }
            EXPECT_EQ(h[l.shift], 0x81);
            EXPECT_EQ(h[l.shift + 1], 0x80 | 26);
            EXPECT_EQ(h[l.shift + 2] << 8 | h[l.shift + 3], seq) << "one counter per writer";
            EXPECT_EQ(h[l.shift + 10], 0x01);
            EXPECT_EQ(h[l.shift + 11], 0x30);
            EXPECT_EQ(h[l.shift + 20] << 8 | h[l.shift + 21], l.payload);
            for (size_t b : {4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17, 18, 19}) {
                EXPECT_EQ(h[l.shift + b], 0) << "header byte " << l.shift + b;
            }
            EXPECT_EQ(0, std::memcmp(h + l.head, frame.data() + (320 - l.payload), size_t(l.payload)));
            const MediaFrameRecord r = CTalkPacket::Record(packet.data(), n, headLen, 26, 40);
            EXPECT_EQ(r.nFrameType, 3);
            EXPECT_EQ(r.nHeadLen, l.head);
            EXPECT_EQ(r.nPayloadLen, l.payload);
            EXPECT_EQ(r.pData, h);
        }
        int32_t headLen = 0;
        EXPECT_EQ(CTalkPacket::Build(*writer, l.typeFor, 26, frame.data(), CTalkPacket::EncoderHeadBytes(l.typeFor),
                                     packet.data(), &headLen),
                  0)
            << "no payload";
        std::vector<uint8_t> huge(CTalkPacket::kMaxEncoderFrame + 1);
        EXPECT_EQ(CTalkPacket::Build(*writer, l.typeFor, 26, huge.data(), int(huge.size()), packet.data(), &headLen),
                  0)
            << "longer than the encoder makes";
    }
}

// "SAVETO" d:/a/b.wav gives d:/a/bd.wav and d:/a/bp.wav through the drive
// map; both are WAV files sox reads, with what each side was given. A file
// that exists already is not overwritten, and the recorder stays closed.
TEST(AudioRecorder, TwoFilesThroughTheDriveMap) {
    testsupport::TempDir drive("mediacom-wav-drive");
    platform::DriveMap::instance().set('D', drive.path());
    const std::vector<std::vector<uint8_t>> frames = listentools::Encode(kAlawMode, listentools::Tone(8000, 8000));
    {
        AudioFileRecorder recorder;
        ASSERT_EQ(recorder.Create("d:/a/b.WAV"), 0u);
        for (size_t i = 0; i < frames.size(); ++i) {
            std::vector<uint8_t> f = frames[i];
            MediaFrameRecord r{};
            r.nFrameType = 3;
            r.nCodec = 6;  // A-law, the devices' number for it
            r.nPayloadLen = int32_t(f.size());
            r.pData = f.data();
            recorder.InputDevice(r);
            if (i < 10) {
                recorder.InputLocal(r);
            }
        }
    }
    const std::string device = drive.file("a/bd.wav");
    const std::string local = drive.file("a/bp.wav");
    EXPECT_EQ(audiotools::Output("soxi -s '" + device + "'"), "8000") << "sox reads it";
    EXPECT_EQ(audiotools::Output("soxi -s '" + local + "'"), "3200");
    listentools::ExpectOneKilohertz(listentools::Samples(testsupport::readFile(device).substr(44)), "device file");

    AudioFileRecorder again;
    EXPECT_EQ(again.Create("d:/a/b.wav"), 0x8002001Fu) << "bd.wav exists";
    EXPECT_FALSE(again.IsOpen());
    platform::DriveMap::instance().set('D', "");
}

// A talk session sends the microphone as it is encoded: 0xF009 packets whose
// head, device header and sequence numbers hold, whose payloads decode to the
// 1 kHz tone; the device's audio goes to "d.wav", the microphone to "p.wav".
// After the logout nothing more is sent.
TEST_F(TalkTest, TheMicrophoneReachesThePeerAndBothSidesAreRecorded) {
    Peer peer;
    const std::string base = m_Dir.file("talk.wav");
    const std::string param = "{\"DATATYPE\":2,\"SAVETO\":\"" + base + "\"}";
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "T"), param.c_str()), 0u);

    // The device talks back: A-law frames of a tone in the dated format.
    const std::vector<std::vector<uint8_t>> back = listentools::Encode(kAlawMode, listentools::Tone(8000, 6000, 500.0));
    std::string stream;
    for (size_t i = 0; i < back.size(); ++i) {
        std::string h(26, '\0');
        h.replace(0, 4, "01cd");
        h[5] = char(i);
        h[7] = char(i);
        h[8] = 3;
        h[9] = char(0x80 | 6);
        h[24] = char(back[i].size() >> 8);
        h[25] = char(back[i].size());
        stream += h + std::string(back[i].begin(), back[i].end());
    }
    ASSERT_TRUE(peer.Send(stream));

    const std::vector<TalkPacketSeen> packets = ReadTalk(peer, 50);
    ASSERT_EQ(packets.size(), 50u);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < packets.size(); ++i) {
        const TalkPacketSeen& p = packets[i];
        ASSERT_EQ(p.head.type, 0xF009u);
        ASSERT_EQ(size_t(p.head.length), p.body.size());
        EXPECT_EQ(p.head.checksum, MediaChecksum(reinterpret_cast<const uint8_t*>(p.body.data()), p.head.length));
        ASSERT_EQ(p.body.substr(0, 4), "01cd");
        EXPECT_EQ(uint8_t(p.body[5]), 0x80 | 6);
        EXPECT_EQ(SeqOf(p, 4), uint16_t(SeqOf(packets[0], 4) + i)) << "no packet missing";
        const size_t payload = size_t(uint8_t(p.body[24]) << 8 | uint8_t(p.body[25]));
        ASSERT_EQ(payload, p.body.size() - 26);
        sent.emplace_back(p.body.begin() + 26, p.body.end());
        EXPECT_EQ(sent.back().size(), 4u + 320u) << "a voice-engine frame of 320 A-law bytes";
    }
    const std::vector<int16_t> heard = listentools::Decode(kAlawMode, sent);
    listentools::ExpectOneKilohertz(listentools::Slice(heard, 1600, 12000), "at the peer");

    ASSERT_TRUE(WaitUntil([&] { return m_Handler.Frames().size() == back.size(); }));
    EXPECT_EQ(m_pClient->Logout(nullptr, false), 0u);
    EXPECT_FALSE(m_pClient->Talk().IsRunning());
    EXPECT_EQ(audiotools::Output("soxi -s '" + m_Dir.file("talkd.wav") + "'"), "8000") << "every frame of the device";
    EXPECT_NE(audiotools::Output("soxi -s '" + m_Dir.file("talkp.wav") + "'"), "") << "sox reads it";
    const std::vector<int16_t> local = listentools::Samples(testsupport::readFile(m_Dir.file("talkp.wav")).substr(44));
    EXPECT_GE(local.size(), 50u * 320u);
    listentools::ExpectOneKilohertz(listentools::Slice(local, 1600, 12000), "p.wav");
    // Nothing after the logout: the peer sees the close after what was sent.
    EXPECT_TRUE(peer.Closed());
}

// Two broadcast sessions get the same packets, byte for byte; the broadcast
// goes on for the second when the first leaves, the encoder stops with the
// last, and a session joining afterwards starts it again.
TEST_F(TalkTest, BroadcastSendsOnePacketToEverySession) {
    CVoiceBroadcast& broadcast = CVoiceBroadcast::Instance();
    std::unique_ptr<CMediaClient> second = NewSession(6);
    Peer first;
    Peer other;
    ASSERT_EQ(MediaLogin(first, RegisterAnswer(0, "B1"), "{\"DATATYPE\":4}"), 0u);
    ASSERT_EQ(MediaLogin(other, RegisterAnswer(0, "B2"), "{\"DATATYPE\":4}", nullptr, nullptr, second.get()), 0u);
    EXPECT_EQ(broadcast.SessionCount(), 2u);
    EXPECT_TRUE(broadcast.EncoderOpen());

    std::map<uint16_t, std::string> ofFirst;
    for (const TalkPacketSeen& p : ReadTalk(first, 40)) ofFirst[SeqOf(p, 4)] = p.body;
    int same = 0;
    for (const TalkPacketSeen& p : ReadTalk(other, 40)) {
        auto it = ofFirst.find(SeqOf(p, 4));
        if (it != ofFirst.end()) {
            EXPECT_EQ(it->second, p.body) << "packet " << SeqOf(p, 4);
            ++same;
        }
    }
    EXPECT_GE(same, 10) << "both got the packets made while both were in";

    EXPECT_EQ(m_pClient->Logout(nullptr, false), 0u);
    EXPECT_EQ(broadcast.SessionCount(), 1u);
    EXPECT_TRUE(broadcast.EncoderOpen());
    EXPECT_EQ(ReadTalk(other, 100).size(), 100u) << "the second goes on";

    EXPECT_EQ(second->Logout(nullptr, false), 0u);
    EXPECT_EQ(broadcast.SessionCount(), 0u);
    EXPECT_FALSE(broadcast.EncoderOpen());

    NewClient();
    Peer third;
    ASSERT_EQ(MediaLogin(third, RegisterAnswer(0, "B3"), "{\"DATATYPE\":4}"), 0u);
    EXPECT_TRUE(broadcast.EncoderOpen());
    EXPECT_EQ(ReadTalk(third, 10).size(), 10u);
    EXPECT_EQ(m_pClient->Logout(nullptr, false), 0u);
    EXPECT_FALSE(broadcast.EncoderOpen());
}

// Without a microphone neither talk nor broadcast can start: the login fails
// with 0x80F00053, the talk's connection is closed, and the broadcast keeps
// nobody.
TEST_F(TalkTest, WithoutAMicrophoneTalkAndBroadcastFail) {
    setenv("SDL_DISKAUDIOFILEIN", m_Dir.file("no-microphone.raw").c_str(), 1);
    for (const char* param : {"{\"DATATYPE\":2}", "{\"DATATYPE\":4}"}) {
        SCOPED_TRACE(param);
        NewClient();
        Peer peer;
        EXPECT_EQ(MediaLogin(peer, RegisterAnswer(0, "N"), param), kNoEncoder);
        EXPECT_EQ(m_pClient->GetState(), Idle);
        EXPECT_TRUE(peer.Closed());
        EXPECT_FALSE(m_pClient->Talk().IsRunning());
        EXPECT_EQ(CVoiceBroadcast::Instance().SessionCount(), 0u);
        EXPECT_FALSE(CVoiceBroadcast::Instance().EncoderOpen());
    }
}

// A recording that cannot be made (the file exists) leaves the talk running,
// without files, and says so.
TEST_F(TalkTest, ATalkWhoseFilesCannotBeMadeGoesOnWithoutThem) {
    const std::string base = m_Dir.file("taken.wav");
    testsupport::writeFile(m_Dir.file("takend.wav"), "mine");
    platform::DebugCapture debug;
    Peer peer;
    const std::string param = "{\"DATATYPE\":2,\"SAVETO\":\"" + base + "\"}";
    ASSERT_EQ(MediaLogin(peer, RegisterAnswer(0, "F"), param.c_str()), 0u);
    EXPECT_EQ(ReadTalk(peer, 5).size(), 5u);
    EXPECT_FALSE(m_pClient->Recorder().IsOpen());
    EXPECT_TRUE(debug.contains("cannot be created")) << debug.text();
    EXPECT_EQ(testsupport::readFile(m_Dir.file("takend.wav")), "mine");
    EXPECT_FALSE(std::filesystem::exists(m_Dir.file("takenp.wav")));
    EXPECT_EQ(m_pClient->Logout(nullptr, false), 0u);
}
