/*
 * Replays a recorded byte stream through a frame assembler and hands the frames to sinks. Open
 * picks the assembler by format name, or by typeFor when no format is given, and must succeed
 * before Feed or FeedFile do anything. Input is cut into chunk-sized pieces; after each piece
 * Drain takes out every complete frame, counts it in the summary, gives it to each sink and frees
 * it. Finish copies the assembler's dropped and given-up counts and finishes every sink;
 * SummaryJson and SummaryText report what was counted.
 */
#include "StreamReplay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/json.h>

#include "frameansy/AudioPrefix.h"
#include "frameansy/FrameAnsy.h"
#include "frameansy/FrameAnsyFactory.h"
#include "frameansy/FrameAnsyS20150608.h"
#include "frameansy/FrameAnsySMF20150608.h"
#include "frameansy/FrameAnsyStdSc.h"
#include "frameansy/FrameAnsyStdSp.h"

namespace qlixreplay {

namespace {

struct FormatEntry {
    const char* name;
    CFrameAnsy* (*create)(uint8_t datePtsByteOrder);
};

// The stdsc and stdsp assemblers take the byte order; the other two ignore it.
const FormatEntry kFormats[] = {
    {"stdsc", [](uint8_t order) -> CFrameAnsy* { return new CFrameAnsyStdSc(order); }},
    {"stdsp", [](uint8_t order) -> CFrameAnsy* { return new CFrameAnsyStdSp(order); }},
    {"s20150608", [](uint8_t) -> CFrameAnsy* { return new CFrameAnsyS20150608(); }},
    {"smf20150608", [](uint8_t) -> CFrameAnsy* { return new CFrameAnsySMF20150608(); }},
};

}  // namespace

const std::vector<std::string>& ReplayFormats() {
    // Built once, on the first call, in table order.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const FormatEntry& f : kFormats) {
            v.emplace_back(f.name);
        }
        return v;
    }();
    return names;
}

std::unique_ptr<CFrameAnsy> CreateReplayAssembler(const ReplayOptions& options, std::string& error) {
    if (options.format.empty()) {
        // As a session would choose for a single-channel stream.
        return std::unique_ptr<CFrameAnsy>(CreateFrameAnsy(options.typeFor, false, options.datePtsByteOrder));
    }
    for (const FormatEntry& f : kFormats) {
        if (options.format == f.name) {
            return std::unique_ptr<CFrameAnsy>(f.create(options.datePtsByteOrder));
        }
    }
    // An unknown name yields nullptr along with the message.
    error = "unknown format \"" + options.format + "\"";
    return nullptr;
}

CStreamReplay::CStreamReplay() = default;
CStreamReplay::~CStreamReplay() = default;

bool CStreamReplay::Open(const ReplayOptions& options, std::string& error) {
    // Feed advances by the chunk size, so a chunk of 0 would never leave its loop.
    if (options.chunk <= 0) {
        error = "the chunk size must be positive";
        return false;
    }
    m_pAssembler = CreateReplayAssembler(options, error);
    if (!m_pAssembler) {
        // The factory may return null without setting a message.
        if (error.empty()) {
            error = "no memory for the assembler";
        }
        return false;
    }
    m_Options = options;
    // Open resets the summary and the assembler, so a second Open starts counting from zero.
    m_Summary = ReplaySummary();
    m_pAssembler->ResetData(options.dataType);
    return true;
}

void CStreamReplay::Feed(const uint8_t* data, size_t length) {
    if (!m_pAssembler || data == nullptr) {
        return;
    }
    m_Summary.inputBytes += length;
    const size_t chunk = static_cast<size_t>(m_Options.chunk);
    // For example, 10000 bytes with a chunk of 4096 go in as 4096, 4096 and 1808, each followed by
    // a Drain.
    for (size_t at = 0; at < length; at += chunk) {
        const size_t n = std::min(chunk, length - at);
        m_pAssembler->InputData(data + at, static_cast<int32_t>(n));
        Drain();
    }
}

bool CStreamReplay::FeedFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(m_Options.chunk));
    // The last read, cut short by end of file, still has bytes in gcount and is fed before the
    // loop ends.
    while (in) {
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            Feed(buf.data(), static_cast<size_t>(got));
        }
    }
    // Reaching end of file sets eof and fail, but only bad counts as a read error.
    if (in.bad()) {
        error = "read error in " + path;
        return false;
    }
    return true;
}

void CStreamReplay::Drain() {
    MediaFrameRecord frame{};
    while (m_pAssembler->GetFrame(frame)) {
        Count(frame);
        // The sinks get a copy, so the assembler frees the frame it handed out and never the
        // prefixed buffer.
        MediaFrameRecord delivered = frame;
        uint8_t* prefixed = nullptr;
        // With typeFor 1, each audio frame gets a prefix numbered by a counter that grows with
        // each such frame; if no prefixed buffer is made, the frame goes out unchanged.
        if (m_Options.typeFor == 1 && frame.nFrameType == 3) {
            int32_t length = 0;
            prefixed = CreatePrefixedAudio(frame, m_nPrefixCounter++, length);
            if (prefixed != nullptr) {
                delivered.pData = prefixed;
                delivered.nPayloadLen = length;
            }
        }
        for (CReplaySink* sink : m_Sinks) {
            sink->OnFrame(delivered);
        }
        FreePrefixedAudio(prefixed);
        m_pAssembler->FreeFrame(frame);
    }
}

void CStreamReplay::Count(const MediaFrameRecord& frame) {
    ReplaySummary& s = m_Summary;
    ++s.frames;
    // Types 0..4 each have a counter; any higher type counts as other.
    if (frame.nFrameType < 5) {
        ++s.framesByType[frame.nFrameType];
    } else {
        ++s.otherTypes;
    }
    if (frame.nPayloadLen > 0) {
        s.payloadBytes += static_cast<uint64_t>(frame.nPayloadLen);
    }
    if (frame.nFrameType == 4 && frame.nCodec == 0) {
        ++s.endFrames;
    }
    // Only types 0..3 with a nonzero time stamp count; haveTimeStamps marks the first one, since a
    // stamp could itself be any value.
    if (frame.nFrameType <= 3 && frame.nTimeStamp != 0) {
        if (!s.haveTimeStamps) {
            s.firstTimeStamp = frame.nTimeStamp;
            s.haveTimeStamps = true;
        }
        s.lastTimeStamp = frame.nTimeStamp;
    }
    // Zero frame times are skipped, so a firstFrameTime of 0 means none has been seen yet.
    if (frame.nFrameTime != 0) {
        if (s.firstFrameTime == 0) {
            s.firstFrameTime = frame.nFrameTime;
        }
        s.lastFrameTime = frame.nFrameTime;
    }
    // Keeps the channels sorted without duplicates: with [1, 3], channel 2 is inserted at index 1,
    // giving [1, 2, 3], and another 3 is found and left alone.
    auto it = std::lower_bound(s.channels.begin(), s.channels.end(), frame.nChannel);
    if (it == s.channels.end() || *it != frame.nChannel) {
        s.channels.insert(it, frame.nChannel);
    }
}

bool CStreamReplay::Finish(std::string& error) {
    if (m_pAssembler) {
        m_Summary.givenUp = m_pAssembler->GetGivenUpFrames();
        m_Summary.dropped = m_pAssembler->GetDroppedFrames();
    }
    bool ok = true;
    // Every sink is finished even after an earlier one fails; the messages are joined with "; ".
    for (CReplaySink* sink : m_Sinks) {
        std::string e;
        if (!sink->Finish(e)) {
            ok = false;
            error += (error.empty() ? "" : "; ") + e;
        }
    }
    return ok;
}

std::string CStreamReplay::SummaryJson() const {
    const ReplaySummary& s = m_Summary;
    Json::Value v(Json::objectValue);
    // With no format given, the summary names "stdsc" for typeFor 1 and "s20150608" otherwise.
    v["format"] = m_Options.format.empty() ? (m_Options.typeFor == 1 ? "stdsc" : "s20150608") : m_Options.format;
    v["input_bytes"] = Json::UInt64(s.inputBytes);
    v["frames"] = Json::UInt64(s.frames);
    Json::Value types(Json::objectValue);
    for (int t = 0; t < 5; ++t) {
        types[std::to_string(t)] = Json::UInt64(s.framesByType[t]);
    }
    types["other"] = Json::UInt64(s.otherTypes);
    v["frames_by_type"] = types;
    v["payload_bytes"] = Json::UInt64(s.payloadBytes);
    v["first_timestamp"] = Json::UInt64(s.firstTimeStamp);
    v["last_timestamp"] = Json::UInt64(s.lastTimeStamp);
    v["first_frame_time"] = Json::Int64(s.firstFrameTime);
    v["last_frame_time"] = Json::Int64(s.lastFrameTime);
    Json::Value channels(Json::arrayValue);
    for (int32_t c : s.channels) {
        channels.append(c);
    }
    v["channels"] = channels;
    v["given_up"] = Json::Int64(s.givenUp);
    v["dropped"] = Json::Int64(s.dropped);
    v["end_frames"] = Json::UInt64(s.endFrames);
    Json::StreamWriterBuilder w;
    // Empty indentation writes the JSON on one line.
    w["indentation"] = "";
    return Json::writeString(w, v);
}

std::string CStreamReplay::SummaryText() const {
    const ReplaySummary& s = m_Summary;
    std::ostringstream out;
    out << "input bytes      " << s.inputBytes << "\n";
    // Type 0 is reported as key video, types 1 and 2 together as other video, 3 as audio and 4 as
    // control.
    out << "frames           " << s.frames << " (key video " << s.framesByType[0] << ", other video "
        << s.framesByType[1] + s.framesByType[2] << ", audio " << s.framesByType[3] << ", control "
        << s.framesByType[4];
    if (s.otherTypes != 0) {
        out << ", unknown types " << s.otherTypes;
    }
    out << ")\n";
    out << "payload bytes    " << s.payloadBytes << "\n";
    if (s.haveTimeStamps) {
        out << "time stamps      " << s.firstTimeStamp << " .. " << s.lastTimeStamp << " ("
            << (s.lastTimeStamp - s.firstTimeStamp) << " apart)\n";
    } else {
        out << "time stamps      none\n";
    }
    if (s.firstFrameTime != 0) {
        out << "frame times      " << s.firstFrameTime << " .. " << s.lastFrameTime << "\n";
    }
    out << "channels        ";
    for (int32_t c : s.channels) {
        out << " " << c;
    }
    out << "\n";
    // "yes" when at least one frame of type 4 with codec 0 was seen.
    out << "end of file      " << (s.endFrames != 0 ? "yes" : "no") << "\n";
    out << "given up         " << s.givenUp << "\n";
    out << "dropped          " << s.dropped << "\n";
    return out.str();
}

}  // namespace qlixreplay
