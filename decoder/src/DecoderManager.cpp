/*
 * Runs the single-channel decoders of one group on top of CDecoderMgrRoot. The base calls back
 * here to start, stop and look up decoders and to decide which one is heard. CreateDecoders builds
 * m_nVideoCount + 1 decoders, and only those whose Init succeeds go on the free list. Sound
 * follows two rules: an audio-only talk decoder takes the sound while it is open, and otherwise
 * the stream showing the key window has it. CapturePicture reads a JSON command to save one
 * picture or to arm a series on the decoder.
 */
#include "decoder/DecoderManager.h"

#include <cctype>
#include <memory>
#include <new>
#include <string>

#include "DecoderJson.h"
#include "decoder/MediaDecoder.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"

namespace {

constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNoPicture = 0x80F00007u;
// Upper bound for SetVideoCount; larger requests are ignored.
constexpr int32_t kMaxVideoCount = 64;

// "a\nb" written with a backslash and the letter n becomes two lines.
std::string CaptionOf(const std::string& display) {
    std::string out;
    out.reserve(display.size());
    for (size_t i = 0; i < display.size(); ++i) {
        // A backslash not followed by n, including one at the end, is copied as it stands.
        if (display[i] == '\\' && i + 1 < display.size() && display[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(display[i]);
        }
    }
    return out;
}

std::string WithoutBmp(const std::string& path) {
    // Case-insensitive, so "shot.BMP" gives "shot". Any other ending is returned whole.
    if (path.size() >= 4) {
        std::string end = path.substr(path.size() - 4);
        for (char& c : end) {
            c = char(std::tolower(static_cast<unsigned char>(c)));
        }
        if (end == ".bmp") {
            return path.substr(0, path.size() - 4);
        }
    }
    return path;
}

platform::HWND FirstWindow(const platform::HWND* windows, int32_t count) {
    // Single-channel decoders draw into the first window only; a null or empty array gives a null
    // window.
    return (windows != nullptr && count > 0) ? windows[0] : nullptr;
}

void CreateFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    // A path with no separator, or one only at the start such as "/a.bmp", creates nothing.
    if (slash != std::string::npos && slash > 0) {
        platform::CreateDirectories(path.substr(0, slash));
    }
}

}  // namespace

CDecoderManager::CDecoderManager() : CDecoderMgrRoot("qlixdecoder", "CDecoderManager::threadProcess", 356) {}

CDecoderManager::~CDecoderManager() {
    // No event may reach a decoder array being destroyed; the decoders stop
    // themselves in their destructors.
    StopThread();
}

void CDecoderManager::SetVideoCount(int32_t count) {
    // Ignored once decoders exist or when out of range, so the earlier count stays. For example, 0
    // or 65 keeps 16.
    if (m_decoders == nullptr && count >= 1 && count <= kMaxVideoCount) {
        m_nVideoCount = count;
    }
}

uint32_t CDecoderManager::InitDecoder(CMediaDecoder& decoder, int32_t index) {
    // Each decoder shares the manager's audio handle and its lock, and reports back to this
    // manager.
    return decoder.Init(index, &m_hAudio, &m_audioLock, this);
}

uint32_t CDecoderManager::CreateDecoders() {
    if (m_decoders != nullptr) {
        return 0;
    }
    const int32_t count = m_nVideoCount + 1;
    // The array holds m_nVideoCount + 1 decoders; with the default 16, that is 17 decoders,
    // indices 0 to 16.
    m_decoders.reset(new (std::nothrow) CMediaDecoder[size_t(count)]);
    if (m_decoders == nullptr) {
        return kNoMemory;
    }
    m_nDecoders = count;
    uint32_t firstFailure = 0;
    int32_t usable = 0;
    for (int32_t i = 0; i < count; ++i) {
        CMediaDecoder& d = m_decoders[size_t(i)];
        const uint32_t r = InitDecoder(d, i);
        // Callback and group id are set even on a decoder whose Init failed, though it is never
        // put on the free list.
        d.SetCallback(this);
        d.SetGroupId(m_nGroupId);
        if (r != 0) {
            // Never handed out: a decoder without its rings or picture decoder.
            platform::DebugPrintfA("decoder %d of group %d cannot be used, init result 0x%08X.\n", i, m_nGroupId,
                                   r);
            if (firstFailure == 0) {
                firstFailure = r;
            }
            continue;
        }
        CMyGuard guard(m_indexLock);
        guard.Lock();
        m_freeList.push_back(i);
        ++usable;
    }
    // Creation succeeds if at least one decoder works. Only when every Init fails does the first
    // failure code come back.
    return usable > 0 ? 0 : firstFailure;
}

CMediaDecoder* CDecoderManager::GetDecoder(int32_t index) {
    // DecoderCount is 0 before CreateDecoders, so every index is refused then.
    if (index < 0 || index >= DecoderCount()) {
        return nullptr;
    }
    return &m_decoders[size_t(index)];
}

int32_t CDecoderManager::GetUsableCount() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    // Decoders whose Init failed are in neither list, so this can be below DecoderCount.
    return int32_t(m_freeList.size() + m_usedList.size());
}

int32_t CDecoderManager::GetTalkDecoder() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    return m_nTalkDecoder;
}

uint32_t CDecoderManager::StartDecoderAt(int32_t index, const platform::HWND* windows, int32_t count,
                                        const videosdk_cmd_info* cmd, int32_t kind) {
    return m_decoders[size_t(index)].StartDecode(kind, FirstWindow(windows, count), cmd);
}

void CDecoderManager::JoinedUsedLocked(int32_t index, const platform::HWND* windows, int32_t count, int32_t kind) {
    CMediaDecoder& d = m_decoders[size_t(index)];
    const platform::HWND window = FirstWindow(windows, count);
    const auto silence = [&](int32_t other) {
        if (other >= 0 && other != index) {
            m_decoders[size_t(other)].SetSound(false);
        }
    };
    // An audio-only decoder becomes the talk decoder: it silences the current sound decoder and
    // any earlier talk, and always plays.
    if (kind == CMediaDecoder::kKindAudioOnly) {
        silence(m_nSoundDecoder);
        silence(m_nTalkDecoder);  // one talk at a time has the sound
        d.SetSound(true);
        m_nTalkDecoder = index;
    } else if (m_nTalkDecoder < 0) {
        // With no key window yet, the first stream sets it. Later streams take the sound only if
        // they draw into that same window.
        if (m_hKeyWindow == nullptr || m_hKeyWindow == window) {
            // One stream feeds the group's audio decoder at a time.
            silence(m_nSoundDecoder);
            d.SetSound(m_bSoundOn.load());
            m_nSoundDecoder = index;
            m_hKeyWindow = window;
        }
    }
}

uint32_t CDecoderManager::CapturePicture(CMediaDataHandler* handler, const videosdk_cmd_info* cmd) {
    // Only a handler from this manager's own array is accepted.
    const int32_t index = IndexOf(handler);
    if (index < 0) {
        return kBadParameter;
    }
    Json::Value root;
    if (cmd == nullptr || !decoderjson::Parse(cmd->pText, cmd->nTextLen, root)) {
        return kBadParameter;
    }
    const Json::Value& saveTo = root["SAVETO"];
    if (!saveTo.isString()) {
        return kBadParameter;
    }
    const std::string path = saveTo.asString();
    if (path.empty()) {
        return kBadParameter;
    }
    // The folder is made before the decoder is checked, so a refused capture can still leave the
    // folder behind.
    CreateFolderOf(path);
    std::string caption;
    if (root["DISPLAY"].isString()) {
        caption = CaptionOf(root["DISPLAY"].asString());
    }
    int32_t way = 0;
    int32_t amount = 0;
    // CAPWAY and TIME stay 0 when absent.
    decoderjson::IntMember(root, "CAPWAY", &way);
    decoderjson::IntMember(root, "TIME", &amount);

    CMediaDecoder& d = m_decoders[size_t(index)];
    if (!d.IsStarted() || d.GetKind() == CMediaDecoder::kKindAudioOnly) {
        return kNoPicture;  // a series there would never save anything
    }
    // A count of 1 is a single picture. For example, CAPWAY by count with TIME 3 arms a series of
    // three, TIME 1 saves one file, and by time with TIME 0 also saves one file.
    const bool series = way == CMediaDecoder::kCaptureByTime || (way == CMediaDecoder::kCaptureByCount && amount > 1);
    if (series && amount > 0) {
        // The series gets the path without ".bmp" plus the command's transaction number; the
        // decoder saves the series afterwards.
        d.SetCaptureSeries(WithoutBmp(path), caption, cmd->nTransNo, way, amount);
        return 0;
    }
    return d.CapturePicture(path.c_str(), caption.empty() ? nullptr : caption.c_str());
}

int32_t CDecoderManager::DecoderCount() const { return m_decoders != nullptr ? m_nDecoders : 0; }

CMediaDataHandler* CDecoderManager::HandlerAt(int32_t index) const { return &m_decoders[size_t(index)]; }

void CDecoderManager::StopDecoderAt(int32_t index) { m_decoders[size_t(index)].StopDecode(); }

bool CDecoderManager::ShowsKeyWindowLocked(int32_t index) {
    const CMediaDecoder& d = m_decoders[size_t(index)];
    // Audio-only decoders never count as showing the key window, so EnableSound cannot pick a talk
    // decoder.
    return d.GetKind() != CMediaDecoder::kKindAudioOnly && d.GetWindow() == m_hKeyWindow;
}

// While a talk is open, EnableSound leaves every decoder's sound as it is.
bool CDecoderManager::SoundHeldLocked() const { return m_nTalkDecoder != -1; }

void CDecoderManager::LeftUsedLocked(int32_t index) {
    if (m_nTalkDecoder == index) {
        m_nTalkDecoder = -1;  // the talk ends: the sound goes back to the key window's stream
        if (m_nSoundDecoder >= 0) {
            // Restored to the switch last set by EnableSound, not simply turned on.
            m_decoders[size_t(m_nSoundDecoder)].SetSound(m_bSoundOn.load());
        }
    }
}

uint32_t CDecoderManager::SetDecoderSound(int32_t index, bool on) { return m_decoders[size_t(index)].SetSound(on); }
