/*
 * Holds the renderer base and DrawWithStats, which checks a picture and posts first-picture, size,
 * frame-rate and data-rate messages to the renderer's window. It then calls the virtual
 * InitDisplay and Draw. All renderers share one set of settings behind a mutex. An atomic clock
 * pointer lets tests fix the time. The base InitDisplay returns kNoDisplay, so only a subclass
 * gives a working display.
 */
#include "decoder/RenderRoot.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "platform/Window.h"

namespace {

constexpr uint32_t kNoDisplay = 0x80F0000E;
constexpr uint32_t kBadArgument = 0x80060000;

std::mutex g_settingsMutex;
RenderSettings g_settings;

// This is atomic so SetClockForTests can swap it while decoding threads read it. Null means
// std::time.
std::atomic<int64_t (*)()> g_clock{nullptr};

// A null window would make PostMessage queue a thread message to the caller,
// which is the decoding thread itself.
bool postToWindow(platform::HWND hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return hwnd != nullptr && platform::PostMessage(hwnd, message, wParam, lParam);
}

int64_t nowSeconds() {
    if (int64_t (*clock)() = g_clock.load(); clock != nullptr) return clock();
    return int64_t(std::time(nullptr));
}

}  // namespace

CRenderRoot::CRenderRoot(platform::HWND hwnd) : m_hWnd(hwnd) {}

CRenderRoot::~CRenderRoot() = default;

uint32_t CRenderRoot::InitDisplay(platform::HWND, int32_t, int32_t) { return kNoDisplay; }

intptr_t CRenderRoot::SendNotify(int32_t number, void* pointer) {
    // The number is zero-extended, so -1 arrives as wParam 0xFFFFFFFF and never sign-extends.
    return platform::SendMessage(m_hWnd, WM_VIDEO_NOTIFY, uintptr_t(uint32_t(number)),
                                 reinterpret_cast<intptr_t>(pointer));
}

bool CRenderRoot::PostPlayTime(int32_t source, int64_t seconds) {
    // Only the low 32 bits of seconds are posted, so 0x100000005 arrives as 5. The result is false
    // for a null window or a failed post.
    return postToWindow(m_hWnd, WM_VIDEO_PLAY_TIME, uintptr_t(uint32_t(source)),
                                 intptr_t(uint32_t(uint64_t(seconds))));
}

// Only these five fields are kept; the rest of config is ignored here.
void CRenderRoot::SetBaseConfig(const OCX_BASECONFIG& config) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settings.nVideoDrawFormat = config.nVideoDrawFormat;
    g_settings.nShowR = config.nShowR;
    g_settings.nRPos = config.nRPos;
    g_settings.nRPx = config.nRPx;
    g_settings.nRPy = config.nRPy;
}

// The copy is taken under the lock, so the caller gets one consistent set.
RenderSettings CRenderRoot::GetSettings() {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return g_settings;
}

void CRenderRoot::SetClockForTests(int64_t (*now)()) { g_clock.store(now); }

uint32_t DrawWithStats(const RenderPicture& picture, CRenderRoot* renderer, int32_t bytesPerSecond,
                       bool statistics, bool recording) {
    // Both sides are capped at 0xFFFF because the size message packs them into one 32-bit word.
    if (renderer == nullptr || picture.pData == nullptr || picture.nWidth <= 0 || picture.nHeight <= 0 ||
        picture.nWidth > 0xFFFF || picture.nHeight > 0xFFFF) {
        return kBadArgument;
    }
    CRenderRoot& r = *renderer;
    // A zero width means no picture has yet passed with statistics on. The first-picture message
    // is posted and the per-second counters restart.
    if (r.m_nWidth == 0) {
        postToWindow(r.m_hWnd, WM_VIDEO_FIRST_PICTURE, 0, 0);
        r.m_tReportSecond = nowSeconds();
        r.m_nFrames = 0;
        r.m_nLastBps = 0;
    }
    if (statistics) {
        if (picture.nWidth != r.m_nWidth || picture.nHeight != r.m_nHeight) {
            r.m_nWidth = picture.nWidth;
            r.m_nHeight = picture.nHeight;
            // Height goes in the high half and width in the low half, so 704 x 576 gives
            // 0x024002C0.
            const uint32_t size = (uint32_t(picture.nHeight) << 16) + uint32_t(picture.nWidth);
            postToWindow(r.m_hWnd, WM_VIDEO_SIZE, size, 0);
            r.InitDisplay(r.m_hWnd, picture.nWidth, picture.nHeight);
        }
        ++r.m_nFrames;
        const int64_t now = nowSeconds();
        // For example, at 25 pictures a second with the first one starting the clock, the first
        // report says 26 and later reports say 25.
        if (now != r.m_tReportSecond) {
            // The picture that opens a new second is counted in the report it triggers.
            r.m_tReportSecond = now;
            postToWindow(r.m_hWnd, WM_VIDEO_FRAME_RATE, uintptr_t(uint32_t(r.m_nFrames)), 0);
            r.m_nFrames = 0;
        }
        // The rate is posted only when it changes. The first non-zero rate after a first picture
        // is always posted, because the last rate was reset to 0.
        if (bytesPerSecond != r.m_nLastBps) {
            r.m_nLastBps = bytesPerSecond;
            postToWindow(r.m_hWnd, WM_VIDEO_DATA_RATE, uintptr_t(uint32_t(bytesPerSecond)), 0);
        }
    }
    // The mark is set before Draw, because Draw reads it for this same picture.
    r.m_bRecordMark = recording ? 1 : 0;
    return r.Draw(picture);
}
