#include "decoder/DecoderManager.h"

#include <json/json.h>

#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decoder/MediaDecoder.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"

namespace {

constexpr uint32_t kNoMemory = 0x80050001u;
constexpr uint32_t kBadParameter = 0x80060000u;
constexpr uint32_t kNoPicture = 0x80F00007u;
constexpr uint32_t kNoAudio = 0x80F00019u;
constexpr int32_t kMaxVideoCount = 64;

bool ParseJson(const char* text, int32_t length, Json::Value& value) {
    if (text == nullptr || length < 0) {
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text, text + length, &value, &errors) && value.isObject();
    } catch (const std::exception&) {
        return false;
    }
}

// "a\nb" written with a backslash and the letter n becomes two lines.
std::string CaptionOf(const std::string& display) {
    std::string out;
    out.reserve(display.size());
    for (size_t i = 0; i < display.size(); ++i) {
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

void CreateFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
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
    if (m_decoders == nullptr && count >= 1 && count <= kMaxVideoCount) {
        m_nVideoCount = count;
    }
}

uint32_t CDecoderManager::InitDecoder(CMediaDecoder& decoder, int32_t index) {
    return decoder.Init(index, &m_hAudio, &m_audioLock, this);
}

uint32_t CDecoderManager::CreateDecoders() {
    if (m_decoders != nullptr) {
        return 0;
    }
    const int32_t count = m_nVideoCount + 1;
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
    return usable > 0 ? 0 : firstFailure;
}

int32_t CDecoderManager::IndexOf(const CMediaDataHandler* handler) const {
    if (handler == nullptr || m_decoders == nullptr) {
        return -1;
    }
    for (int32_t i = 0; i < m_nDecoders; ++i) {
        if (static_cast<const CMediaDataHandler*>(&m_decoders[size_t(i)]) == handler) {
            return i;
        }
    }
    return -1;
}

CMediaDecoder* CDecoderManager::GetDecoder(int32_t index) {
    if (m_decoders == nullptr || index < 0 || index >= m_nDecoders) {
        return nullptr;
    }
    return &m_decoders[size_t(index)];
}

int32_t CDecoderManager::GetUsableCount() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    return int32_t(m_freeList.size() + m_usedList.size());
}

int32_t CDecoderManager::GetTalkDecoder() {
    CMyGuard guard(m_indexLock);
    guard.Lock();
    return m_nTalkDecoder;
}

uint32_t CDecoderManager::OpenDecoder(CMediaDataHandler** handler, const platform::HWND* windows, int32_t count,
                                      const videosdk_cmd_info* cmd, int32_t kind) {
    if (handler == nullptr) {
        return kBadParameter;
    }
    *handler = nullptr;
    const platform::HWND window = (windows != nullptr && count > 0) ? windows[0] : nullptr;
    int32_t index = -1;
    if (const uint32_t r = TakeIndex(&index); r != 0) {
        return r;
    }
    CMediaDecoder& d = m_decoders[size_t(index)];
    // Started outside the index lock: the start sends a message to the window,
    // whose thread may be calling into this manager.
    if (const uint32_t r = d.StartDecode(kind, window, cmd); r != 0) {
        ReturnIndex(index);
        return r;
    }
    CMyGuard guard(m_indexLock);
    guard.Lock();
    m_usedList.push_back(index);
    const auto silence = [&](int32_t other) {
        if (other >= 0 && other != index) {
            m_decoders[size_t(other)].SetSound(false);
        }
    };
    if (kind == CMediaDecoder::kKindAudioOnly) {
        silence(m_nSoundDecoder);
        silence(m_nTalkDecoder);  // one talk at a time has the sound
        d.SetSound(true);
        m_nTalkDecoder = index;
    } else if (m_nTalkDecoder < 0) {
        if (m_hKeyWindow == nullptr || m_hKeyWindow == window) {
            // One stream feeds the group's audio decoder at a time.
            silence(m_nSoundDecoder);
            d.SetSound(m_bSoundOn.load());
            m_nSoundDecoder = index;
            m_hKeyWindow = window;
        }
    }
    *handler = &d;
    return 0;
}

uint32_t CDecoderManager::CloseDecoder(CMediaDataHandler* handler, bool* closed) {
    if (closed != nullptr) {
        *closed = false;
    }
    if (handler == nullptr) {
        return 0;
    }
    const int32_t index = IndexOf(handler);
    if (index < 0) {
        return kBadParameter;  // not a decoder of this group
    }
    {
        CMyGuard guard(m_indexLock);
        guard.Lock();
        if (!LeaveUsedLocked(index)) {
            return 0;  // closed already
        }
        if (m_nSoundDecoder == index) {
            m_nSoundDecoder = -1;  // the key window stays: its next stream gets the sound
        }
        if (m_nTalkDecoder == index) {
            m_nTalkDecoder = -1;
            if (m_nSoundDecoder >= 0) {
                m_decoders[size_t(m_nSoundDecoder)].SetSound(m_bSoundOn.load());
            }
        }
    }
    // Out of the used list but not yet free: nobody selects or reuses it while it stops.
    m_decoders[size_t(index)].StopDecode();
    ReturnIndex(index);
    if (closed != nullptr) {
        *closed = true;
    }
    return 0;
}

uint32_t CDecoderManager::EnableSound(bool on, platform::HWND keyWindow) {
    if (!HasAudio()) {
        return kNoAudio;
    }
    m_bSoundOn.store(on);
    CMyGuard guard(m_indexLock);
    guard.Lock();
    if (keyWindow != nullptr) {
        m_hKeyWindow = keyWindow;
    }
    int32_t found = -1;
    if (m_hKeyWindow != nullptr) {
        for (int32_t index : m_usedList) {
            const CMediaDecoder& d = m_decoders[size_t(index)];
            if (d.GetKind() != CMediaDecoder::kKindAudioOnly && d.GetWindow() == m_hKeyWindow) {
                found = index;
                break;
            }
        }
    }
    if (found != m_nSoundDecoder && m_hKeyWindow != nullptr && m_nSoundDecoder != -1 && m_nTalkDecoder == -1) {
        ClearAudio();
        m_decoders[size_t(m_nSoundDecoder)].SetSound(false);
        platform::DebugPrintfA("关闭了解码%d的声音！\n", m_nSoundDecoder);
    }
    if (found != -1 || keyWindow != nullptr) {
        m_nSoundDecoder = found;
    }
    // Switched under the index lock, so that a decoder being closed meanwhile
    // is never turned on again after it has left the used list.
    if (m_nSoundDecoder != -1 && m_nTalkDecoder == -1) {
        const uint32_t r = m_decoders[size_t(m_nSoundDecoder)].SetSound(on);
        if (on) {
            MarkAudioActive();
        } else {
            ClearAudio();
        }
        platform::DebugPrintfA("解码%d的声音状态：%s\n", m_nSoundDecoder, on ? "true" : "false");
        return r;
    }
    return 0;
}

uint32_t CDecoderManager::CapturePicture(CMediaDataHandler* handler, const videosdk_cmd_info* cmd) {
    const int32_t index = IndexOf(handler);
    if (index < 0) {
        return kBadParameter;
    }
    Json::Value root;
    if (cmd == nullptr || !ParseJson(cmd->pText, cmd->nTextLen, root)) {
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
    CreateFolderOf(path);
    std::string caption;
    if (root["DISPLAY"].isString()) {
        caption = CaptionOf(root["DISPLAY"].asString());
    }
    const int32_t way = root["CAPWAY"].isInt() ? root["CAPWAY"].asInt() : 0;
    const int32_t amount = root["TIME"].isInt() ? root["TIME"].asInt() : 0;

    CMediaDecoder& d = m_decoders[size_t(index)];
    if (!d.IsStarted() || d.GetKind() == CMediaDecoder::kKindAudioOnly) {
        return kNoPicture;  // a series there would never save anything
    }
    const bool series = way == CMediaDecoder::kCaptureByTime || (way == CMediaDecoder::kCaptureByCount && amount > 1);
    if (series && amount > 0) {
        d.SetCaptureSeries(WithoutBmp(path), caption, cmd->nTransNo, way, amount);
        return 0;
    }
    return d.CapturePicture(path.c_str(), caption.empty() ? nullptr : caption.c_str());
}

void CDecoderManager::OnDecoderNotify(int32_t index, int32_t message, void* pointer) {
    CCallbackInterface* callback = m_pCallback.load();
    CMediaDecoder* decoder = GetDecoder(index);
    if (callback != nullptr && decoder != nullptr) {
        callback->Notify(1, decoder, message, pointer);
    }
}

uint32_t CDecoderManager::Stop() {
    StopThread();
    ClearAll();
    std::vector<int32_t> used;
    {
        CMyGuard guard(m_indexLock);
        guard.Lock();
        used.assign(m_usedList.begin(), m_usedList.end());
        m_usedList.clear();
        m_nSoundDecoder = -1;
        m_nTalkDecoder = -1;
    }
    for (int32_t index : used) {
        m_decoders[size_t(index)].StopDecode();
        ReturnIndex(index);
    }
    return CDecoderMgrRoot::Stop();  // events queued while stopping go too; the audio decoder closes
}
