// Commands that act locally on running streams: pictures, sound and local
// recording. The decoder side does the work; the group finds the stream and
// keeps the window marks in step. A picture of the whole area is the group's own.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "DecoderSide.h"
#include "JsonText.h"
#include "MediaDataHandler.h"
#include "SdkCodes.h"
#include "UiGroupIn3.h"
#include "blockpool.h"
#include "common/BmpFile.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/Surface.h"
#include "wndgrid.h"

namespace {

// Origin tag passed to the block pool with each allocation and release here, so anything left over
// is listed under it.
constexpr const char* kSendOrigin = "UiGroupIn3.sendnetcmd3";

// Command codes counted as streams; CheckDecoderCommand and LocalRecord accept only these, so a
// search's history entry is never taken for a stream.
bool IsMediaTask(int32_t code) { return code == 0xF002 || code == 0xF007; }

// The members that name a vehicle channel; absent ones compare as 0 or empty.
struct StreamKey {
    std::string license;
    std::string device;
    int32_t vehicle = 0;
    int32_t plateColor = 0;
    int32_t channel = 0;

    // The defaulted comparison checks all five members, so two commands match only when every
    // member, the empty and zero ones included, agrees.
    bool operator==(const StreamKey&) const = default;
};

// Short-circuits at the first member an optional reader refuses, which leaves the later members at
// their defaults and returns false.
bool ReadStreamKey(const Json::Value& v, StreamKey* key) {
    using jsontext::OptionalInt32;
    using jsontext::OptionalString;
    return OptionalString(v, "VEHICLELICENSE", &key->license) && OptionalString(v, "DEVICENO", &key->device) &&
           OptionalInt32(v, "VEHICLEID", &key->vehicle) && OptionalInt32(v, "PLATECOLOR", &key->plateColor) &&
           OptionalInt32(v, "CHANNEL", &key->channel);
}

// The folder part of a file path ("" when there is none).
std::string FolderOf(const std::string& path) {
    // Either separator counts, so "C:\pics/a.bmp" gives "C:\pics" and "a.bmp" gives "".
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// Dispatches on the LOCALFUNCTION string; a missing member leaves it empty, which falls through to
// kUnsupportedType like any other unknown name.
uint32_t CUiGroupIn3::LocalFunction(const videosdk_cmd_info* cmd) {
    Json::Value root;
    if (!jsontext::Parse(cmd->pText, &root) || !root.isObject()) {
        return sdkcode::kTextNotJson;
    }
    std::string function;
    jsontext::MemberString(root, "LOCALFUNCTION", &function);
    if (function == "OPENLIVESOUND" || function == "CLOSELIVESOUND") {
        // A nonzero sound state goes back as the error before the flag, the decoder or the window
        // marks are touched.
        const uint32_t state = SoundState();
        if (state != 0) {
            return state;  // the group never got an audio output
        }
        const bool on = function == "OPENLIVESOUND";
        // The group's flag, the decoder and the window manager's kind-1 mark are set in this
        // order, all from the same on/off value.
        m_bSoundOpen.store(on ? 1 : 0);
        TheDecoderSide().EnableSound(m_nId, on ? 1 : 0, 0);
        WGM_ControlByCmd(WindowManager(), 0, 1, on ? 1 : 0);
        return sdkcode::kOk;
    }
    if (function == "SETVOLUME") {
        int32_t volume = 0;
        if (!jsontext::MemberInt32(root, "VOLUME", &volume)) {
            // A missing or non-integer VOLUME is refused here; any integer is passed on, and its
            // range is left to the decoder side.
            return sdkcode::kNoSuchObject;
        }
        return TheDecoderSide().SetSoundVolume(m_nId, volume);
    }
    return sdkcode::kUnsupportedType;
}

uint32_t CUiGroupIn3::Capture(const videosdk_cmd_info* cmd) {
    Json::Value root;
    const bool json = jsontext::Parse(cmd->pText, &root) && root.isObject();
    int32_t way = 0;
    // CAPWAY 3 takes the whole area from the parent window with no stream at all; every other way,
    // or a text that is not JSON, needs a running stream.
    if (json && jsontext::MemberInt32(root, "CAPWAY", &way) && way == 3) {
        std::string path;
        std::string caption;
        jsontext::MemberString(root, "SAVETO", &path);
        jsontext::MemberString(root, "DISPLAY", &caption);
        return CaptureScreen(path.c_str(), caption.c_str());
    }
    CmdHistoryEntry entry;
    uint32_t rc = sdkcode::kNoTask;
    // Only positive numbers are looked up as live commands; for 0 or less, or when that lookup
    // fails, the stream-key search runs and its code replaces the first one.
    if (cmd->nTransNo >= 1) {
        rc = CheckLiveCommand(cmd, &entry, false, false);
    }
    if (rc != sdkcode::kOk) {
        rc = CheckDecoderCommand(cmd, &entry);
    }
    if (rc != sdkcode::kOk) {
        return rc;
    }
    // A stream into a file has no picture to take.
    if (entry.pHandler == nullptr) {
        return sdkcode::kNotAvailable;
    }
    return TheDecoderSide().CapturePicture(m_nId, entry.pHandler, cmd);
}

uint32_t CUiGroupIn3::CaptureScreen(const char* path, const char* caption) {
    int width = 0;
    int height = 0;
    const std::vector<platform::Pixel> screen = platform::Desktop::instance().readWindow(m_hParent, &width, &height);
    // An empty window or a buffer shorter than width*height is refused, so the copy loop never
    // reads past the screen data.
    if (width <= 0 || height <= 0 || screen.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) {
        return sdkcode::kNotAvailable;
    }
    // Upper bound for the pixel buffer: a row needs width*3 rounded up to four, at most 3*width+3,
    // and (width+3)*3 is 3*width+9; for width 1921 the stride is 5764 and each row gets 5772.
    const int64_t size = static_cast<int64_t>(height) * (width + 3) * 3;
    // Checked in 64 bits before the size is narrowed to the pool's 32-bit argument.
    if (size > INT32_MAX) {
        return sdkcode::kNoMemory;
    }
    auto* pixels = static_cast<uint8_t*>(
        BKP_CreateMem(static_cast<int32_t>(size), kSendOrigin, "CUiGroupIn3::CaptureScreen", __LINE__, 0));
    if (!pixels) {
        return sdkcode::kNoMemory;
    }
    // The zero fill leaves the padding bytes at the end of each row as zero.
    std::memset(pixels, 0, static_cast<size_t>(size));
    // Bottom-up rows of blue, green, red, each padded to four bytes.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    for (int y = 0; y < height; ++y) {
        // Screen row 0, the top, goes to the last buffer row, as the bottom-up layout needs.
        uint8_t* row = pixels + static_cast<size_t>(height - 1 - y) * stride;
        const platform::Pixel* src = screen.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
        for (int x = 0; x < width; ++x) {
            row[3 * x] = platform::BlueOf(src[x]);
            row[3 * x + 1] = platform::GreenOf(src[x]);
            row[3 * x + 2] = platform::RedOf(src[x]);
        }
    }
    // A null path is treated as empty; a folder is created only when the path has a folder part.
    const std::string folder = FolderOf(path ? path : "");
    if (!folder.empty()) {
        platform::CreateDirectories(folder);
    }
    // The save result is returned after the buffer goes back to the pool, whether the save worked
    // or not.
    const uint32_t rc = Save2BMPFile(pixels, caption, path, width, height);
    BKP_DeleteMem(pixels, kSendOrigin, "CUiGroupIn3::CaptureScreen", __LINE__);
    return rc;
}

uint32_t CUiGroupIn3::LocalRecord(const videosdk_cmd_info* cmd) {
    CmdHistoryEntry entry;
    // Unlike Capture, only the live-command lookup is used here; there is no fallback to the
    // stream-key search.
    uint32_t rc = CheckLiveCommand(cmd, &entry, false, false);
    if (rc != sdkcode::kOk) {
        return rc;
    }
    if (!IsMediaTask(entry.cmd.nCmd)) {
        return sdkcode::kNotAStream;
    }
    if (entry.pHandler == nullptr) {
        return sdkcode::kNotAvailable;
    }
    // The handler gets a copy, so whatever Control changes leaves the caller's command as it was.
    videosdk_cmd_info control = *cmd;
    rc = entry.pHandler->Control(&control);
    if (rc != sdkcode::kOk) {
        return rc;
    }
    Json::Value root;
    int32_t state = 0;
    // STATE is read only after the handler accepted the command; a missing member or an
    // unparseable text leaves 0, which turns the mark off.
    if (jsontext::Parse(cmd->pText, &root)) {
        jsontext::MemberInt32(root, "STATE", &state);
    }
    // The kind-2 mark is set on the stream's first window only: 1 for STATE 1, 0 for anything
    // else.
    WGM_ControlByCmd(WindowManager(), entry.nWindows[0], 2, state == 1 ? 1 : 0);
    return sdkcode::kOk;
}

uint32_t CUiGroupIn3::CheckDecoderCommand(const videosdk_cmd_info* cmd, CmdHistoryEntry* out) {
    const char* shown = cmd->pText ? cmd->pText : "";
    Json::Value want;
    if (!jsontext::Parse(cmd->pText, &want) || !want.isObject()) {
        platform::DebugPrintfA("check decoder command json=[%s] string failed, transno=%d.\n", shown, cmd->nTransNo);
        return sdkcode::kNoSuchObject;
    }
    StreamKey wanted;
    if (!ReadStreamKey(want, &wanted)) {
        platform::DebugPrintfA("check decoder command json=[%s] string format bad, transno=%d.\n", shown,
                               cmd->nTransNo);
        return sdkcode::kNotAvailable;
    }
    // The recursive lock is held across the whole scan and the copy, so no entry can change while
    // it is compared.
    std::lock_guard<std::recursive_mutex> lock(m_HistoryLock);
    // Entries are visited in map order and the first match wins when several streams share a key.
    for (const auto& item : m_History) {
        const CmdHistoryEntry& e = item.second;
        // Only streams: a search's entry has nothing to take a picture of.
        Json::Value have;
        StreamKey running;
        if (!IsMediaTask(e.cmd.nCmd) || !jsontext::Parse(e.cmd.pText, &have) || !have.isObject() ||
            !ReadStreamKey(have, &running) || !(running == wanted)) {
            continue;
        }
        if (out) {
            *out = e;
            // The copy's text pointer is cleared, so the caller never holds the history entry's
            // pooled text.
            out->cmd.pText = nullptr;
        }
        return sdkcode::kOk;
    }
    platform::DebugPrintfA("check decoder command json=[%s] transno=%d, not find the command in the history list.\n",
                           shown, cmd->nTransNo);
    return sdkcode::kNoTask;
}
