// The decoder list manager and the group decoder managers as the SDK core
// uses them: groups, decoders handed out and taken back, the single/multi
// rule, the group's sound (key window, talk, volume), events delivered to the
// group's CCallbackInterface on the event thread, and picture capture with
// real pictures checked in ImageMagick.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DecoderGroupKit.h"
#include "audioengine.h"
#include "decoder/DecoderListManager.h"
#include "decoder/DecoderManager.h"
#include "decoder/DecoderMgrMul.h"
#include "decoder/MediaDecodMul.h"
#include "framedecoder.h"
#include "platform/DebugSink.h"

using namespace group_test;
using decoder_test::PlayState;
using decoder_test::Shell;
using testsupport::WaitUntil;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kOtherMode = 0x80F0001Cu;
constexpr uint32_t kNoSuch = 0x80060000u;

class ManagerTest : public GroupTest {
protected:
    void TearDown() override {
        for (int32_t id : groups_) {
            list_.DeleteUiGroup(id);
        }
        GroupTest::TearDown();
    }

    uint32_t CreateGroup(int32_t id, GroupCallback& callback, uint32_t* status = nullptr) {
        const uint32_t r = list_.CreateUiGroup(id, &callback, status);
        if (r == 0) groups_.push_back(id);
        return r;
    }

    CDecoderManager* Single(int32_t id) { return static_cast<CDecoderManager*>(list_.GetGroupManager(id, false)); }

    static CMediaDecoder* AsSingle(CMediaDataHandler* h) { return dynamic_cast<CMediaDecoder*>(h); }

    // A live decoder of group id in window w (null on failure, with the code in *result).
    CMediaDataHandler* OpenLive(int32_t id, HWND w, uint32_t* result = nullptr, int32_t kind = 0,
                                int32_t transNo = 4321) {
        CMediaDataHandler* h = nullptr;
        videosdk_cmd_info open{0xF002, transNo, nullptr, 0, id, 2, 0, 3};
        const uint32_t r = list_.OpenDecoder(id, &h, w, &open, kind);
        if (result != nullptr) *result = r;
        return r == 0 ? h : nullptr;
    }

    CMediaDataHandler* OpenMul(int32_t id, const std::vector<HWND>& windows, uint32_t* result = nullptr) {
        CMediaDataHandler* h = nullptr;
        std::string text = "{\"CHANNEL\":5}";
        videosdk_cmd_info open{0xF007, 99, text.data(), int32_t(text.size()), id, 2, 0, 3};
        const uint32_t r = list_.OpenMulDecoder(id, &h, windows.data(), int32_t(windows.size()), &open, 2);
        if (result != nullptr) *result = r;
        return r == 0 ? h : nullptr;
    }

    std::vector<HWND> Windows(int count) {
        std::vector<HWND> out;
        for (int i = 0; i < count; ++i) {
            const int x = (i % 8) * 160;
            const int y = (i / 8) * 130;
            out.push_back(MakeWindow({x, y, x + 150, y + 120}));
        }
        return out;
    }

    CDecoderListManager list_;
    std::vector<int32_t> groups_;
};

// ---- set-up and groups

TEST_F(ManagerTest, InitTakesTheConfigurationAndEmptiesOnlyAFolderOfItsOwn) {
    const std::string qlix = tmp_.path() + "/qlix";
    fs::create_directories(qlix + "/sub");
    std::ofstream(qlix + "/qlix.t1.m2.000.tmp") << "left by a crash";
    std::ofstream(qlix + "/sub/x") << "x";

    OCX_BASECONFIG c{};
    c.nVideoMax = 24;
    c.nPreviewDelay = 800;
    c.nVideoDrawFormat = 3;
    c.nShowR = 1;
    c.nRPos = 4;
    c.nRPx = 7;
    c.nRPy = 9;
    ASSERT_EQ(list_.Init(&c), 0u);
    EXPECT_TRUE(fs::is_directory(qlix));
    EXPECT_TRUE(fs::is_empty(qlix)) << "earlier buffer files are gone";
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, 800);
    const RenderSettings r = CRenderRoot::GetSettings();
    EXPECT_EQ(r.nVideoDrawFormat, 3);
    EXPECT_EQ(r.nShowR, 1);
    EXPECT_EQ(r.nRPos, 4);
    EXPECT_EQ(r.nRPx, 7);
    EXPECT_EQ(r.nRPy, 9);
    EXPECT_EQ(list_.GetBaseConfig().nVideoMax, 24);

    // A group gets the video count of the configuration, plus one decoder.
    GroupCallback cb;
    ASSERT_EQ(CreateGroup(3, cb), 0u);
    EXPECT_EQ(Single(3)->GetDecoderCount(), 25);

    // A refused delay keeps the one set; Init still succeeds.
    c.nPreviewDelay = 0;
    EXPECT_EQ(list_.Init(&c), 0u);
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, 800);
    c.nPreviewDelay = 20000;
    EXPECT_EQ(list_.Init(&c), 0u);
    EXPECT_EQ(CMediaPacing::GetLiveDelay().nDelay, 10000);
    EXPECT_EQ(list_.Init(nullptr), kNoSuch);

    // A "qlix" that is a link is not followed: what it points to stays.
    fs::remove_all(qlix);
    const std::string elsewhere = tmp_.path() + "/precious";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/keep.txt") << "keep";
    fs::create_directory_symlink(elsewhere, qlix);
    EXPECT_EQ(list_.Init(&c), 0u);
    EXPECT_TRUE(fs::exists(elsewhere + "/keep.txt"));
}

TEST_F(ManagerTest, GroupsAreCreatedOnceAndDeletedThroughTheExportedObject) {
    GroupCallback cb;
    uint32_t status = 0xDEAD;
    ASSERT_EQ(theDecoderListMgr.CreateUiGroup(41, &cb, &status), 0u);
    EXPECT_EQ(status, 0u) << "the audio decoder opened";
    EXPECT_EQ(theDecoderListMgr.GetLastAudioStatus(), 0u);
    EXPECT_EQ(theDecoderListMgr.GetLastCallback(), &cb);
    auto* manager = static_cast<CDecoderManager*>(theDecoderListMgr.GetGroupManager(41, false));
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->GetDecoderCount(), 17) << "video count 16, plus one";
    EXPECT_EQ(manager->GetUsableCount(), 17);
    EXPECT_EQ(manager->GetSdkCallback(), &cb);
    EXPECT_EQ(theDecoderListMgr.CreateUiGroup(41, &cb, &status), 0x80F00014u) << "already there";
    EXPECT_EQ(theDecoderListMgr.CreateUiGroup(-1, &cb, &status), kNoSuch);
    EXPECT_EQ(theDecoderListMgr.DeleteUiGroup(42), kNoSuch);
    EXPECT_EQ(theDecoderListMgr.DeleteUiGroup(41), 0u);
    EXPECT_EQ(theDecoderListMgr.DeleteUiGroup(41), kNoSuch);
    EXPECT_EQ(theDecoderListMgr.GetGroupManager(41, false), nullptr);
    CMediaDataHandler* h = nullptr;
    EXPECT_EQ(theDecoderListMgr.OpenDecoder(41, &h, nullptr, nullptr, 0), kNoSuch);
    EXPECT_EQ(h, nullptr);
}

// ---- decoders handed out

TEST_F(ManagerTest, SeventeenDecodersForVideoCountSixteenIndicesReusedFirstInFirstOut) {
    GroupCallback cb;
    ASSERT_EQ(CreateGroup(5, cb), 0u);
    const std::vector<HWND> w = Windows(18);
    std::vector<CMediaDataHandler*> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(OpenLive(5, w[size_t(i)]));
        ASSERT_NE(open.back(), nullptr);
        EXPECT_EQ(open.back()->GetIndex(), i);
    }
    ASSERT_EQ(list_.CloseDecoder(5, open[1]), 0u);
    EXPECT_FALSE(AsSingle(open[1])->IsStarted());
    CMediaDataHandler* next = OpenLive(5, w[3]);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetIndex(), 3) << "the freed index goes to the end of the line";
    for (int i = 4; i < 17; ++i) {
        CMediaDataHandler* h = OpenLive(5, w[size_t(i)]);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->GetIndex(), i);
    }
    CMediaDataHandler* last = OpenLive(5, w[17]);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetIndex(), 1);
    uint32_t r = 0;
    EXPECT_EQ(OpenLive(5, w[1], &r), nullptr);
    EXPECT_EQ(r, 0x80050001u) << "the 18th decoder in use";
    EXPECT_EQ(Single(5)->GetUsedCount(), 17);

    // Closing twice, or in another group, changes nothing.
    GroupCallback cb6;
    ASSERT_EQ(CreateGroup(6, cb6), 0u);
    EXPECT_EQ(list_.CloseDecoder(6, last), kNoSuch);
    EXPECT_TRUE(AsSingle(last)->IsStarted());
    EXPECT_EQ(list_.CloseDecoder(5, last), 0u);
    EXPECT_EQ(list_.CloseDecoder(5, last), 0u);
    EXPECT_EQ(list_.CloseDecoder(5, nullptr), 0u);
    EXPECT_EQ(Single(5)->GetUsedCount(), 16);

    // Deleting the group stops every decoder it has in use.
    EXPECT_EQ(list_.DeleteUiGroup(5), 0u);
    groups_.erase(std::find(groups_.begin(), groups_.end(), 5));
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeNone);
}

// A decoder whose Init failed is never handed out; a group none of whose
// decoders can be initialised is not created.
class FailingManager : public CDecoderManager {
protected:
    uint32_t InitDecoder(CMediaDecoder& decoder, int32_t index) override {
        return index == 2 ? 0x8002000Bu : CDecoderManager::InitDecoder(decoder, index);
    }
};

TEST_F(ManagerTest, ADecoderWhoseInitFailedIsNeverHandedOut) {
    GroupCallback cb;
    FailingManager manager;
    manager.SetVideoCount(4);
    uint32_t status = 1;
    platform::DebugCapture debug;
    ASSERT_EQ(manager.Create(&cb, 8, &status), 0u);
    EXPECT_TRUE(debug.contains("decoder 2 of group 8 cannot be used, init result 0x8002000B.")) << debug.text();
    EXPECT_EQ(manager.GetDecoderCount(), 5);
    EXPECT_EQ(manager.GetUsableCount(), 4);
    const std::vector<HWND> w = Windows(5);
    std::vector<int32_t> indices;
    for (int i = 0; i < 4; ++i) {
        CMediaDataHandler* h = nullptr;
        ASSERT_EQ(manager.OpenDecoder(&h, &w[size_t(i)], 1, nullptr, 0), 0u);
        indices.push_back(h->GetIndex());
    }
    EXPECT_EQ(indices, (std::vector<int32_t>{0, 1, 3, 4}));
    CMediaDataHandler* h = nullptr;
    EXPECT_EQ(manager.OpenDecoder(&h, &w[4], 1, nullptr, 0), 0x80050001u);
    EXPECT_EQ(manager.Stop(), 0u);

    // Without the picture decoder library no decoder can start.
    ASSERT_EQ(RDER_Uninit(), 0);
    EXPECT_EQ(list_.CreateUiGroup(9, &cb, nullptr), 0x8002000Bu);
    EXPECT_EQ(list_.DeleteUiGroup(9), kNoSuch);
    ASSERT_EQ(RDER_Init(), 0);
}

// ---- single / multi

TEST_F(ManagerTest, SingleAndMultiChannelDecodersAreNeverOpenTogether) {
    GroupCallback cb5, cb6;
    ASSERT_EQ(CreateGroup(5, cb5), 0u);
    ASSERT_EQ(CreateGroup(6, cb6), 0u);
    const std::vector<HWND> w = Windows(4);
    uint32_t r = 0;

    // A failed open leaves no mode behind.
    EXPECT_EQ(OpenLive(77, w[0], &r), nullptr);
    EXPECT_EQ(r, kNoSuch);
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeNone);

    CMediaDataHandler* a = OpenLive(5, w[0]);
    CMediaDataHandler* b = OpenLive(6, w[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeSingle);
    EXPECT_EQ(OpenMul(5, {w[2], w[3]}, &r), nullptr);
    EXPECT_EQ(r, kOtherMode);
    // Group 5 has none left in use, group 6 still has one: still single.
    ASSERT_EQ(list_.CloseDecoder(5, a), 0u);
    EXPECT_EQ(OpenMul(5, {w[2], w[3]}, &r), nullptr);
    EXPECT_EQ(r, kOtherMode);
    ASSERT_EQ(list_.CloseDecoder(6, b), 0u);
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeNone);

    CMediaDataHandler* m = OpenMul(5, {w[2], w[3]}, &r);
    ASSERT_NE(m, nullptr) << std::hex << r;
    EXPECT_EQ(m->GetHandlerKind(), 2);
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeMulti);
    // SDL's dummy driver has one device, held by the single-stream manager:
    // the multi-channel manager works without sound, and sound requests in
    // this mode go to it.
    EXPECT_EQ(list_.GetLastAudioStatus(), 0x80F00019u);
    EXPECT_EQ(list_.EnableSound(5, true, w[2]), 0x80F00019u);
    EXPECT_EQ(list_.SetSoundVolume(5, 50), 0x80F00019u);
    EXPECT_EQ(OpenLive(6, w[0], &r), nullptr);
    EXPECT_EQ(r, kOtherMode);
    // A group never created has no multi-channel manager either.
    EXPECT_EQ(OpenMul(77, {w[0]}, &r), nullptr);
    EXPECT_EQ(r, kNoSuch);
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeMulti);
    ASSERT_EQ(list_.CloseDecoder(5, m), 0u);
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeNone);
    ASSERT_NE(OpenLive(6, w[0]), nullptr);

    // The multi-channel manager reports to its own group, and refuses capture.
    EXPECT_EQ(list_.DeleteUiGroup(6), 0u);
    groups_.erase(std::find(groups_.begin(), groups_.end(), 6));
    m = OpenMul(5, {w[2], w[3]}, &r);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(list_.GetGroupManager(5, true)->GetSdkCallback(), &cb5);
    std::string json = R"({"SAVETO":"x.bmp"})";
    videosdk_cmd_info capture{0x100004, 3, json.data(), int32_t(json.size()), 5, 2, 0, 3};
    EXPECT_EQ(list_.CapturePicture(5, m, &capture), 0x80F0000Eu);
    EXPECT_EQ(list_.DeleteUiGroup(5), 0u) << "both managers of the group go";
    groups_.clear();
    EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeNone);
    EXPECT_EQ(list_.GetGroupManager(5, true), nullptr);
}

// Groups made and deleted from several threads at once: one of two creations
// of an id wins, and a multi-channel manager made while its group is deleted
// never stays behind in the map, running without a group.
TEST_F(ManagerTest, RacingCreationsAndDeletionsLeaveNoManagerBehind) {
    // SDL keeps error texts per thread and never frees those of threads it
    // did not start: its audio is started here, on a thread that lasts, and
    // the failing audio open below is made here too (the leak check would
    // report the text of a worker thread once it ends).
    RM_CloseAudioDecoder(RM_OpenAudioDecoder(0, 1));
    GroupCallback cb;
    const std::vector<HWND> w = Windows(2);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const int32_t id = 100 + round;
        uint32_t results[2] = {1, 1};
        {
            std::thread a([&] { results[0] = list_.CreateUiGroup(id, &cb, nullptr); });
            std::thread b([&] { results[1] = list_.CreateUiGroup(id, &cb, nullptr); });
            a.join();
            b.join();
        }
        std::sort(std::begin(results), std::end(results));
        EXPECT_EQ(results[0], 0u);
        EXPECT_EQ(results[1], 0x80F00014u);

        // The multi-channel manager's audio open fails (the one audio device
        // is the group's): made on this thread.
        uint32_t opened = 1;
        uint32_t deleted = 1;
        {
            std::thread b([&] { deleted = list_.DeleteUiGroup(id); });
            OpenMul(id, w, &opened);
            b.join();
        }
        EXPECT_EQ(deleted, 0u);
        EXPECT_TRUE(opened == 0 || opened == kNoSuch) << std::hex << opened;
        EXPECT_EQ(list_.GetGroupManager(id, true), nullptr);
        EXPECT_EQ(list_.GetGroupManager(id, false), nullptr);
        EXPECT_EQ(list_.GetMode(), CDecoderListManager::kModeNone);
        EXPECT_EQ(list_.DeleteUiGroup(id), kNoSuch);
    }
}

// ---- sound

// Audio frames waiting in the group's audio decoder (held, not played).
void HoldAudio(void* audio, int frames) {
    ASSERT_EQ(RMAD_PCPause(audio, 1), 0u);
    for (int i = 0; i < frames; ++i) {
        Frame f = AudioFrame(0, 1'000'000 + uint64_t(i) * 40, kT0);
        ASSERT_EQ(RM_InputAudioBuffer(audio, reinterpret_cast<const unsigned char*>(f.bytes.data()) + f.rec.nHeadLen,
                                      f.rec.nPayloadLen, f.rec.nCodec, f.rec.nTimeStamp),
                  1);
    }
    ASSERT_EQ(RM_AudioDecGetFrames(audio), frames);
}

TEST_F(ManagerTest, SoundFollowsTheKeyWindow) {
    GroupCallback cb;
    ASSERT_EQ(CreateGroup(5, cb), 0u);
    CDecoderManager* manager = Single(5);
    const std::vector<HWND> w = Windows(2);
    // The first live decoder takes the key window; silent until sound is switched on.
    CMediaDecoder* d1 = AsSingle(OpenLive(5, w[0]));
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(manager->GetKeyWindow(), w[0]);
    EXPECT_EQ(manager->GetSoundDecoder(), d1->GetIndex());
    EXPECT_FALSE(d1->IsSoundOn());
    ASSERT_EQ(list_.EnableSound(5, true, nullptr), 0u);
    EXPECT_TRUE(d1->IsSoundOn());
    // A second one stays silent until the key window moves to it.
    CMediaDecoder* d2 = AsSingle(OpenLive(5, w[1]));
    ASSERT_NE(d2, nullptr);
    EXPECT_FALSE(d2->IsSoundOn());
    HoldAudio(manager->GetAudioDecoder(), 3);
    platform::DebugCapture debug;
    ASSERT_EQ(list_.EnableSound(5, true, w[1]), 0u);
    EXPECT_TRUE(d2->IsSoundOn());
    EXPECT_FALSE(d1->IsSoundOn());
    EXPECT_EQ(RM_AudioDecGetFrames(manager->GetAudioDecoder()), 0) << "the old stream's audio is dropped";
    EXPECT_TRUE(debug.contains("关闭了解码0的声音！")) << debug.text();
    EXPECT_TRUE(debug.contains("解码1的声音状态：true")) << debug.text();
    // Off keeps the key window; on again reaches the same decoder.
    ASSERT_EQ(list_.EnableSound(5, false, nullptr), 0u);
    EXPECT_FALSE(d2->IsSoundOn());
    EXPECT_EQ(manager->GetKeyWindow(), w[1]);
    ASSERT_EQ(list_.EnableSound(5, true, nullptr), 0u);
    EXPECT_TRUE(d2->IsSoundOn());
    // The key window's stream is replaced: the new one has the sound, the
    // closed decoder (free again) does not.
    const int32_t old = d2->GetIndex();
    ASSERT_EQ(list_.CloseDecoder(5, d2), 0u);
    EXPECT_EQ(manager->GetSoundDecoder(), -1);
    EXPECT_FALSE(manager->GetDecoder(old)->IsSoundOn());
    CMediaDecoder* d3 = AsSingle(OpenLive(5, w[1]));
    ASSERT_NE(d3, nullptr);
    EXPECT_TRUE(d3->IsSoundOn());
    EXPECT_FALSE(d1->IsSoundOn());
    EXPECT_EQ(list_.EnableSound(77, true, nullptr), kNoSuch);
}

TEST_F(ManagerTest, TalkTakesTheSoundAndGivesItBack) {
    GroupCallback cb;
    ASSERT_EQ(CreateGroup(5, cb), 0u);
    CDecoderManager* manager = Single(5);
    const std::vector<HWND> w = Windows(2);
    ASSERT_EQ(list_.EnableSound(5, true, nullptr), 0u);
    CMediaDecoder* live = AsSingle(OpenLive(5, w[0]));
    CMediaDecoder* other = AsSingle(OpenLive(5, w[1]));
    ASSERT_NE(live, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(live->IsSoundOn());

    CMediaDecoder* talk = AsSingle(OpenLive(5, nullptr, nullptr, CMediaDecoder::kKindAudioOnly));
    ASSERT_NE(talk, nullptr);
    EXPECT_TRUE(talk->IsSoundOn());
    EXPECT_FALSE(live->IsSoundOn());
    EXPECT_EQ(manager->GetTalkDecoder(), talk->GetIndex());
    EXPECT_EQ(manager->GetSoundDecoder(), live->GetIndex()) << "the sound decoder is kept";
    // While the talk runs, the sound stays with it.
    ASSERT_EQ(list_.EnableSound(5, true, w[0]), 0u);
    EXPECT_FALSE(live->IsSoundOn());
    ASSERT_EQ(list_.CloseDecoder(5, other), 0u);
    EXPECT_TRUE(talk->IsSoundOn()) << "closing another stream does not end the talk";
    EXPECT_FALSE(live->IsSoundOn());

    ASSERT_EQ(list_.CloseDecoder(5, talk), 0u);
    EXPECT_EQ(manager->GetTalkDecoder(), -1);
    EXPECT_TRUE(live->IsSoundOn()) << "the sound comes back";

    // Switched off during a talk: nothing comes back.
    talk = AsSingle(OpenLive(5, nullptr, nullptr, CMediaDecoder::kKindAudioOnly));
    ASSERT_NE(talk, nullptr);
    ASSERT_EQ(list_.EnableSound(5, false, nullptr), 0u);
    ASSERT_EQ(list_.CloseDecoder(5, talk), 0u);
    EXPECT_FALSE(live->IsSoundOn());
}

TEST_F(ManagerTest, VolumeLevels) {
    EXPECT_EQ(CDecoderMgrRoot::VolumeWord(100), 0xFFFEFFFEu);
    EXPECT_EQ(CDecoderMgrRoot::VolumeWord(50), 0x7FFF7FFFu);
    EXPECT_EQ(CDecoderMgrRoot::VolumeWord(1), 655u * 0x10001u);
    EXPECT_EQ(CDecoderMgrRoot::VolumeWord(0), 0u);

    GroupCallback cb;
    ASSERT_EQ(CreateGroup(5, cb), 0u);
    void* audio = Single(5)->GetAudioDecoder();
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(list_.SetSoundVolume(5, 100), 0u);
    EXPECT_EQ(RM_AudioDecGetVolume(audio), 65534);
    ASSERT_EQ(list_.SetSoundVolume(5, 50), 0u);
    EXPECT_EQ(RM_AudioDecGetVolume(audio), 32767);
    ASSERT_EQ(list_.SetSoundVolume(5, 0), 0u);
    EXPECT_EQ(RM_AudioDecGetVolume(audio), 32767) << "0 only mutes";
    EXPECT_EQ(list_.SetSoundVolume(5, 101), kNoSuch);
    EXPECT_EQ(list_.SetSoundVolume(5, -1), kNoSuch);
    EXPECT_EQ(RM_AudioDecGetVolume(audio), 32767);
    EXPECT_EQ(list_.SetSoundVolume(77, 50), kNoSuch);
}

// ---- events

TEST_F(ManagerTest, DecoderEventsReachTheGroupInOrderOnTheEventThread) {
    GroupCallback cb;
    ASSERT_EQ(CreateGroup(5, cb), 0u);
    const HWND w = MakeWindow({0, 0, 704, 576});
    CMediaDataHandler* h = OpenLive(5, w, nullptr, 0, 555);
    ASSERT_NE(h, nullptr);
    // The start notification came straight through, on the opening thread.
    {
        const auto n = cb.notifies.all();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].source, 1);
        EXPECT_EQ(n[0].handler, h);
        EXPECT_EQ(n[0].message, 20);
        EXPECT_EQ(n[0].value, nullptr);
        EXPECT_EQ(n[0].thread, platform::GetCurrentThreadId());
    }
    decoder_test::FrameTiming each;
    each.framesPerSecond = 1;
    for (int n = 0; n < 12; ++n) {
        Frame f = decoder_test::VideoFrame(n, each);
        f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
        h->InputData(&f.rec);
    }
    ASSERT_TRUE(WaitUntil([&] { return cb.events.size() >= 12; }));
    const auto events = cb.events.all();
    const platform::ThreadId eventThread = Single(5)->GetThreadId();
    ASSERT_NE(eventThread, 0u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].text, PlayState(2, kT0 + int64_t(i))) << i;
        EXPECT_EQ(events[i].info.nTransNo, 555);
        EXPECT_EQ(events[i].info.nGroupId, 5);
        EXPECT_EQ(events[i].thread, eventThread) << "delivered by the manager's event thread";
    }
    EXPECT_NE(eventThread, platform::GetCurrentThreadId());
    EXPECT_EQ(Single(5)->Operation2(0), 0x80030016u);

    // Deleted: nothing more reaches the group.
    const size_t before = cb.events.size();
    for (int n = 12; n < 14; ++n) {
        Frame f = decoder_test::VideoFrame(n, each);
        f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
        h->InputData(&f.rec);
    }
    EXPECT_EQ(list_.DeleteUiGroup(5), 0u);
    groups_.clear();
    const size_t after = cb.events.size();
    EXPECT_LE(after, before + 2);
    EXPECT_TRUE(testsupport::StaysFalse([&] { return cb.events.size() > after; }, std::chrono::milliseconds(200)));
}

// ---- capture

std::string IdentifySize(const std::string& path) { return Shell("identify -format '%w %h' '" + path + "'"); }

std::string StampName(int64_t frameTime, int number) {
    std::tm local{};
    const std::time_t t = std::time_t(frameTime);
    localtime_r(&t, &local);
    char name[64];
    std::snprintf(name, sizeof name, ".%d%02d%02d_%02d%02d%02d.%04d.bmp", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, number);
    return name;
}

TEST_F(ManagerTest, CapturesOnePictureNowAndSeriesByCountAndByTime) {
    GroupCallback cb;
    ASSERT_EQ(CreateGroup(5, cb), 0u);
    const HWND w = MakeWindow({0, 0, 704, 576});
    CMediaDataHandler* h = OpenLive(5, w);
    ASSERT_NE(h, nullptr);
    CMediaDecoder* d = AsSingle(h);
    const auto capture = [&](const std::string& json, int32_t transNo = 900) {
        std::string text = json;
        videosdk_cmd_info cmd{0x100004, transNo, text.data(), int32_t(text.size()), 5, 2, 0, 3};
        return list_.CapturePicture(5, h, &cmd);
    };
    const std::string dir = tmp_.path() + "/pics";
    EXPECT_EQ(capture("{\"SAVETO\":\"" + dir + "/early.bmp\"}"), 0x80F00007u) << "no picture yet";
    EXPECT_EQ(capture("not json"), kNoSuch);
    EXPECT_EQ(capture(R"({"DISPLAY":"no path"})"), kNoSuch);
    EXPECT_EQ(capture(R"({"SAVETO":7})"), kNoSuch);
    EXPECT_EQ(list_.CapturePicture(5, h, nullptr), kNoSuch);
    EXPECT_EQ(list_.CapturePicture(5, nullptr, nullptr), kNoSuch);

    for (int n = 0; n < 10; ++n) {
        Frame f = decoder_test::VideoFrame(n);
        f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
        h->InputData(&f.rec);
    }
    ASSERT_TRUE(WaitUntil([&] { return d->GetQueueState().nQueuedFrames == 0 && d->HasRunEmpty(); }));

    // One picture now, into folders that do not exist yet, with two caption lines.
    const std::string now = dir + "/a/b/now.bmp";
    ASSERT_EQ(capture("{\"SAVETO\":\"" + now + "\",\"DISPLAY\":\"vehicle 1\\\\nchannel 2\"}"), 0u);
    EXPECT_EQ(IdentifySize(now), "704 616") << "two caption rows of 20 pixels";
    // CAPWAY 2 with TIME 1 is one picture too, at the path as given.
    const std::string one = dir + "/one.bmp";
    ASSERT_EQ(capture("{\"SAVETO\":\"" + one + "\",\"CAPWAY\":2,\"TIME\":1}"), 0u);
    EXPECT_EQ(IdentifySize(one), "704 576");
    EXPECT_TRUE(cb.Texts(DECODER_EVENT_CAPTURESTATE).empty()) << "a single picture raises no event";

    // A series of five by count; ".BMP" comes off the name in any case.
    const std::string count = dir + "/series/count";
    ASSERT_EQ(capture("{\"SAVETO\":\"" + count + ".BMP\",\"CAPWAY\":2,\"TIME\":5}", 901), 0u);
    EXPECT_TRUE(d->IsCaptureRunning());
    for (int n = 10; n < 20; ++n) {
        Frame f = decoder_test::VideoFrame(n);
        f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
        h->InputData(&f.rec);
    }
    ASSERT_TRUE(WaitUntil([&] { return !d->IsCaptureRunning(); }));
    ASSERT_TRUE(WaitUntil([&] { return cb.Texts(DECODER_EVENT_CAPTURESTATE).size() >= 5; }));
    std::vector<std::string> want;
    for (int i = 0; i < 5; ++i) {
        const std::string path = count + StampName(kT0, i);
        EXPECT_EQ(IdentifySize(path), "704 576") << path;
        want.push_back("{\"CAPTURESTATE\":{\"SAVETO\":\"" + path + "\"},\"CMDTYPE\":\"CAPTURESTATE\"}\n");
    }
    EXPECT_EQ(cb.Texts(DECODER_EVENT_CAPTURESTATE), want);
    for (const auto& e : cb.events.all()) {
        if (e.info.nCmd != DECODER_EVENT_CAPTURESTATE) continue;
        EXPECT_EQ(e.info.nTransNo, 901);
        EXPECT_EQ(e.info.nGroupId, 5);
        EXPECT_EQ(e.thread, Single(5)->GetThreadId());
    }

    // A series by time: 200 ms of frames 40 ms apart, with a caption.
    ASSERT_TRUE(WaitUntil([&] { return d->GetQueueState().nQueuedFrames == 0 && d->HasRunEmpty(); }));
    cb.events.clear();
    const std::string timed = dir + "/timed";
    ASSERT_EQ(capture("{\"SAVETO\":\"" + timed + ".bmp\",\"CAPWAY\":1,\"TIME\":200,\"DISPLAY\":\"series\"}", 902),
              0u);
    for (int n = 20; n < 35; ++n) {
        Frame f = decoder_test::VideoFrame(n);
        f.rec.pData = reinterpret_cast<uint8_t*>(f.bytes.data());
        h->InputData(&f.rec);
    }
    ASSERT_TRUE(WaitUntil([&] { return !d->IsCaptureRunning(); }));
    ASSERT_TRUE(WaitUntil([&] { return cb.Texts(DECODER_EVENT_CAPTURESTATE).size() >= 7; }));
    want.clear();
    for (int ms = 0; ms <= 240; ms += 40) {
        const int frame = 20 + ms / 40;
        const std::string path = timed + StampName(kT0 + frame / 25, ms);
        EXPECT_EQ(IdentifySize(path), "704 596") << path;
        want.push_back("{\"CAPTURESTATE\":{\"SAVETO\":\"" + path + "\"},\"CMDTYPE\":\"CAPTURESTATE\"}\n");
    }
    EXPECT_EQ(cb.Texts(DECODER_EVENT_CAPTURESTATE), want);

    // An audio-only decoder has no picture to save, now or in a series.
    CMediaDataHandler* talk = OpenLive(5, nullptr, nullptr, CMediaDecoder::kKindAudioOnly);
    ASSERT_NE(talk, nullptr);
    std::string text = "{\"SAVETO\":\"" + dir + "/talk.bmp\",\"CAPWAY\":2,\"TIME\":5}";
    videosdk_cmd_info cmd{0x100004, 1, text.data(), int32_t(text.size()), 5, 2, 0, 3};
    EXPECT_EQ(list_.CapturePicture(5, talk, &cmd), 0x80F00007u);
}

// The multi-channel manager: the sound goes to the channel shown in the key
// window. (Used on its own here: SDL's dummy driver has one device, which a
// group's single-stream manager would hold.)
TEST_F(ManagerTest, MultiChannelSoundFollowsTheKeyWindowToItsChannel) {
    GroupCallback cb;
    CDecoderMgrMul manager;
    uint32_t status = 1;
    ASSERT_EQ(manager.Create(&cb, 5, &status), 0u);
    ASSERT_EQ(status, 0u);
    const std::vector<HWND> w = Windows(4);
    std::string text = "{\"CHANNEL\":5}";
    videosdk_cmd_info open{0xF007, 99, text.data(), int32_t(text.size()), 5, 2, 0, 3};
    const auto openMul = [&](std::vector<HWND> windows, uint32_t* r) {
        CMediaDataHandler* h = nullptr;
        *r = manager.OpenDecoder(&h, windows.data(), int32_t(windows.size()), &open, 2);
        return dynamic_cast<CMediaDecodMul*>(h);
    };
    uint32_t r = 0;
    CMediaDecodMul* first = openMul({w[0], w[1]}, &r);
    ASSERT_NE(first, nullptr) << std::hex << r;
    EXPECT_EQ(manager.GetSoundDecoder(), first->GetIndex()) << "no key window yet";
    EXPECT_EQ(first->GetSoundSlot(), -1);
    ASSERT_EQ(manager.EnableSound(true, w[1]), 0u);
    EXPECT_EQ(first->GetSoundSlot(), 1);
    EXPECT_TRUE(first->IsSoundOn());

    CMediaDecodMul* second = openMul({w[2], w[3]}, &r);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetSoundSlot(), -1) << "the key window is not among its windows";
    ASSERT_EQ(manager.EnableSound(true, w[2]), 0u);
    EXPECT_EQ(second->GetSoundSlot(), 0);
    EXPECT_FALSE(first->IsSoundOn());
    EXPECT_EQ(first->GetSoundSlot(), -1);
    ASSERT_EQ(manager.EnableSound(false, nullptr), 0u);
    EXPECT_FALSE(second->IsSoundOn());
    EXPECT_EQ(manager.GetKeyWindow(), w[2]);
    ASSERT_EQ(manager.SetSoundVolume(50), 0u);
    EXPECT_EQ(RM_AudioDecGetVolume(manager.GetAudioDecoder()), 32767);
    EXPECT_EQ(manager.CapturePicture(first, nullptr), 0x80F0000Eu);

    // Two multi-channel decoders a group; the third is refused.
    EXPECT_EQ(openMul({w[0]}, &r), nullptr);
    EXPECT_EQ(r, 0x80050001u);
    bool closed = false;
    ASSERT_EQ(manager.CloseDecoder(second, &closed), 0u);
    EXPECT_TRUE(closed);
    EXPECT_EQ(manager.GetSoundDecoder(), -1);
    EXPECT_FALSE(second->IsStarted());
    EXPECT_EQ(manager.GetUsedCount(), 1);
    EXPECT_EQ(manager.Stop(), 0u);
    EXPECT_FALSE(first->IsStarted());
    EXPECT_EQ(manager.GetAudioDecoder(), nullptr);
}

}  // namespace
