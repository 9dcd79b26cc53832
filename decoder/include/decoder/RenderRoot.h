// The renderer of one video window: what every renderer keeps (statistics and
// the size the display is set up for), the messages it sends the window, and
// the display settings of the base configuration.
#pragma once

#include <cstdint>

#include "platform/Types.h"
#include "sdkrecords.h"

// Messages a video window receives about its stream (0x400 + 101 to 107).
enum : uint32_t {
    WM_VIDEO_FIRST_PICTURE = 0x465,  // posted (0, 0): the first picture is about to be drawn
    WM_VIDEO_STOP = 0x466,           // sent (0, 0): the renderer stops
    WM_VIDEO_SIZE = 0x467,           // posted ((height << 16) + width, 0)
    WM_VIDEO_FRAME_RATE = 0x468,     // posted (pictures drawn in the last second, 0)
    WM_VIDEO_DATA_RATE = 0x469,      // posted (bytes received in the last second, 0), on change
    WM_VIDEO_NOTIFY = 0x46A,         // sent (notification number, its pointer)
    WM_VIDEO_PLAY_TIME = 0x46B,      // posted (0 shown picture / 1 media library, seconds)
};

// A decoded picture as the decoders hand it over: format 1 is planar YUV 4:2:0,
// Y then U then V, rows packed.
struct RenderPicture {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    int32_t nFormat = 1;
    const uint8_t* pData = nullptr;
};

// The display fields of the base configuration, process-wide.
struct RenderSettings {
    uint8_t nVideoDrawFormat = 1;  // 1 YV12, 2 YUY2, anything else RGB
    int32_t nShowR = 0;            // the recording mark is drawn only when 1
    int32_t nRPos = 0;             // mark corner: 1 top left, 2 top right, 3 bottom left, 4 bottom right
    int32_t nRPx = 0;              // mark margins
    int32_t nRPy = 0;
};

class CRenderRoot {
public:
    explicit CRenderRoot(platform::HWND hwnd);
    virtual ~CRenderRoot();
    CRenderRoot(const CRenderRoot&) = delete;
    CRenderRoot& operator=(const CRenderRoot&) = delete;

    virtual void Stop() {}
    virtual uint32_t Draw(const RenderPicture& picture) = 0;
    // 0x80F0000E: a renderer without a display.
    virtual uint32_t InitDisplay(platform::HWND hwnd, int32_t width, int32_t height);

    platform::HWND GetWindow() const { return m_hWnd; }
    int32_t GetDisplayWidth() const { return m_nWidth; }
    int32_t GetDisplayHeight() const { return m_nHeight; }
    void SetRecordMark(bool on) { m_bRecordMark = on ? 1 : 0; }

    // The decoder's messages through the renderer's window: a stream
    // notification (sent) and the play position (posted, low 32 bits).
    intptr_t SendNotify(int32_t number, void* pointer);
    bool PostPlayTime(int32_t source, int64_t seconds);

    // Stores the display fields of the configuration copied by the decoder
    // library's Init; before that: YV12, no mark.
    static void SetBaseConfig(const OCX_BASECONFIG& config);
    static RenderSettings GetSettings();
    // The seconds-since-1970 clock of the frame-rate reports (null: the real one).
    static void SetClockForTests(int64_t (*now)());

protected:
    friend uint32_t DrawWithStats(const RenderPicture& picture, CRenderRoot* renderer,
                                  int32_t bytesPerSecond, bool statistics, bool recording);

    int64_t m_tReportSecond = 0;  // second of the last frame-rate report
    int32_t m_nFrames = 0;        // pictures drawn since that report
    int32_t m_nLastBps = 0;       // last data rate reported
    platform::HWND m_hWnd = nullptr;
    int32_t m_nWidth = 0;         // display size set up; 0 until the first picture
    int32_t m_nHeight = 0;
    uint8_t m_bRecordMark = 0;
};

// Draws one picture of a stream and keeps the window told: 0x465 before the
// first picture, with statistics on 0x467 (and a new display set-up) when the
// size changes, 0x468 once a second, 0x469 when the data rate changes. A plain
// redraw passes statistics false. Returns the renderer's Draw result;
// 0x80060000 for no renderer or a picture without pixels or size.
uint32_t DrawWithStats(const RenderPicture& picture, CRenderRoot* renderer, int32_t bytesPerSecond,
                       bool statistics, bool recording);
