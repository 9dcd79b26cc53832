// The group decoder manager of single-stream decoders: video count + 1
// CMediaDecoder objects created with the group, handed out first-in
// first-out, with the group's sound following the key window and a talk
// (audio-only) decoder taking the sound while it runs. Also saves pictures of
// a decoder on request (one now, or a series by time span or by count).
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/DecoderMgrRoot.h"

class CMediaDecoder;

class CDecoderManager : public CDecoderMgrRoot {
public:
    CDecoderManager();
    ~CDecoderManager() override;

    // Decoders to create besides the talk decoder's spare: 1..64 (the
    // settings allow 16 to 64); other values keep 16.
    void SetVideoCount(int32_t count) override;
    // The command's JSON: "SAVETO" (required), "DISPLAY" (caption, "\n" as two
    // characters opens a new line), "CAPWAY" 1 (time span) or 2 (count) with
    // "TIME" (milliseconds or pictures) for a series, else one picture now.
    uint32_t CapturePicture(CMediaDataHandler* handler, const videosdk_cmd_info* cmd) override;
    uint32_t CreateDecoders() override;

    int32_t GetVideoCount() const { return m_nVideoCount; }
    // Decoders created (video count + 1), and how many of them can be used.
    int32_t GetDecoderCount() const { return m_nDecoders; }
    int32_t GetUsableCount();
    int32_t GetTalkDecoder();
    CMediaDecoder* GetDecoder(int32_t index);

protected:
    // Initialises one decoder of the array (tests replace it to fail one).
    virtual uint32_t InitDecoder(CMediaDecoder& decoder, int32_t index);

    int32_t DecoderCount() const override;
    CMediaDataHandler* HandlerAt(int32_t index) const override;
    uint32_t StartDecoderAt(int32_t index, const platform::HWND* windows, int32_t count, const videosdk_cmd_info* cmd,
                            int32_t kind) override;
    void StopDecoderAt(int32_t index) override;
    bool ShowsKeyWindowLocked(int32_t index) override;
    void JoinedUsedLocked(int32_t index, const platform::HWND* windows, int32_t count, int32_t kind) override;
    // A talk (audio-only) decoder keeps the sound while it runs.
    bool SoundHeldLocked() const override;
    void LeftUsedLocked(int32_t index) override;
    uint32_t SetDecoderSound(int32_t index, bool on) override;

private:
    int32_t m_nTalkDecoder = -1;
    int32_t m_nVideoCount = 16;
    int32_t m_nDecoders = 0;
    std::unique_ptr<CMediaDecoder[]> m_decoders;
};
