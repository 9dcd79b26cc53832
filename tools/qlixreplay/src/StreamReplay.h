// Feeds a captured device stream through a frame assembler the way a media
// session's data thread does, and hands every assembled frame to the sinks as
// a session hands it to its receivers (with typefor 1, audio payloads get
// their 4-byte prefix).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MediaDataHandler.h"

class CFrameAnsy;

namespace qlixreplay {

// Receives each assembled frame; the record is valid only during the call.
class CReplaySink {
public:
    virtual ~CReplaySink() = default;
    virtual void OnFrame(const MediaFrameRecord& frame) = 0;
    // After the last frame; false when the output could not be finished.
    virtual bool Finish(std::string& error) {
        (void)error;
        return true;
    }
};

struct ReplayOptions {
    std::string format;            // stdsc, stdsp, s20150608, smf20150608
    int32_t typeFor = 0;           // 1: the stdsc family (also picks the format when none is given)
    uint8_t datePtsByteOrder = 0;  // 1: stdsc/stdsp time stamps big-endian
    int32_t dataType = 0;          // 0, 1: audio and video; others audio only
    int32_t chunk = 131072;        // bytes per InputData call, as a session's reads
    int32_t audioInFormat = 0;     // codec variant of the audio conversion (308, 326)
};

// What came out of a stream.
struct ReplaySummary {
    uint64_t inputBytes = 0;
    uint64_t frames = 0;
    uint64_t framesByType[5] = {};  // types 0..4
    uint64_t otherTypes = 0;
    uint64_t payloadBytes = 0;
    bool haveTimeStamps = false;
    uint64_t firstTimeStamp = 0;
    uint64_t lastTimeStamp = 0;
    int64_t firstFrameTime = 0;    // 0 when no frame carried one
    int64_t lastFrameTime = 0;
    std::vector<int32_t> channels; // stream numbers seen, ascending
    int64_t givenUp = 0;           // incomplete frames handed out or dropped for newer ones
    int64_t dropped = 0;           // frames thrown away (waiting for a key frame, limits)
    uint64_t endFrames = 0;        // type 4, codec 0: the end of a recorded file
};

// The format names the tool takes, in the order of --help.
const std::vector<std::string>& ReplayFormats();

// Null with a message in error for an unknown format.
std::unique_ptr<CFrameAnsy> CreateReplayAssembler(const ReplayOptions& options, std::string& error);

class CStreamReplay {
public:
    CStreamReplay();
    ~CStreamReplay();
    CStreamReplay(const CStreamReplay&) = delete;
    CStreamReplay& operator=(const CStreamReplay&) = delete;

    // False with a message in error when the options do not make an assembler.
    bool Open(const ReplayOptions& options, std::string& error);
    void AddSink(CReplaySink* sink) { m_Sinks.push_back(sink); }

    // One piece of the stream; cut further into the configured chunk size.
    void Feed(const uint8_t* data, size_t length);
    // Reads a whole file through Feed. False with a message when it cannot be read.
    bool FeedFile(const std::string& path, std::string& error);
    // Collects the assembler's counters and finishes every sink.
    bool Finish(std::string& error);

    const ReplaySummary& Summary() const { return m_Summary; }
    // The summary as one JSON object (compact, one line).
    std::string SummaryJson() const;
    // The summary for a person, a few lines.
    std::string SummaryText() const;

private:
    void Drain();
    void Count(const MediaFrameRecord& frame);

    ReplayOptions m_Options;
    std::unique_ptr<CFrameAnsy> m_pAssembler;
    std::vector<CReplaySink*> m_Sinks;
    ReplaySummary m_Summary;
    uint8_t m_nPrefixCounter = 0;
};

}  // namespace qlixreplay
