// The renderer the decoders use: a CRenderRoot drawing through a CDDrawDisplay,
// which it creates on the first set-up and keeps until it is deleted.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/DDrawDisplay.h"
#include "decoder/RenderRoot.h"

class CRenderDDraw : public CRenderRoot {
public:
    explicit CRenderDDraw(platform::HWND hwnd);
    ~CRenderDDraw() override;

    // Sends 0x466 to the window, then releases the display's objects and
    // bitmap; the display object stays for the next set-up.
    void Stop() override;
    // 0x80F00007 before any set-up; otherwise shows the picture, 0.
    uint32_t Draw(const RenderPicture& picture) override;
    // 0; 0x80050001 when the display cannot be created; 0x80FF0000 when the set-up fails.
    uint32_t InitDisplay(platform::HWND hwnd, int32_t width, int32_t height) override;

    CDDrawDisplay* GetDisplay() const { return m_pDisplay.get(); }

private:
    std::unique_ptr<CDDrawDisplay> m_pDisplay;
};
