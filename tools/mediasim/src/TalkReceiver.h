// The talk audio a client sends on a session (type 0xF009): each packet's
// device header, sequence number and codec are checked, its codes decoded
// with libavcodec and what was heard is written to a WAV file. A packet that
// breaks a rule is counted and reported, never ends the session.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AudioDecoder.h"
#include "Config.h"
#include "TalkCodec.h"
#include "WavWriter.h"

namespace mediasim {

class TalkReceiver {
public:
    // expected: the session's talk codec, whose codec byte is the one taken;
    // dir: where the WAV file goes (empty: none).
    TalkReceiver(const TalkIn& in, const std::string& dir, int64_t session, const TalkCodec& expected);

    // One talk packet: the payload after its head. headProblem, when not
    // empty, says what was wrong with the head (its checksum); the packet is
    // then only counted. Appends the lines to report to warnings; returns
    // what the packet held for the event line ("seq=S codec=C samples=N", or
    // "bad").
    std::string Take(const uint8_t* payload, size_t size, const std::string& headProblem,
                     std::vector<std::string>& warnings);

    int64_t packets() const { return packets_; }
    // talk_packets, talk_bytes, talk_bad, ... of the stats file.
    void AddStats(Json::Value& stats) const;

private:
    // Checks the header and finds the codes; false (a bad packet) with a reason.
    bool Read(const uint8_t* p, size_t size, uint8_t& codec, size_t& codesAt, size_t& codesSize,
              std::vector<std::string>& warnings, std::string& problem);
    void Sequence(uint16_t seq, std::vector<std::string>& warnings);
    void Hear(const uint8_t* codes, size_t size, std::vector<std::string>& warnings);
    void Warn(const std::string& text, std::vector<std::string>& warnings);

    TalkIn in_;
    std::string dir_;
    int64_t session_;
    const TalkCodec* expected_;
    std::unique_ptr<AudioDecoder> decoder_;
    bool decoderFailed_ = false;
    WavWriter wav_;
    bool wavFailed_ = false;

    bool seqStarted_ = false;
    uint16_t nextSeq_ = 0;

    int64_t packets_ = 0;
    int64_t bytes_ = 0;
    int64_t bad_ = 0;
    int64_t gaps_ = 0;
    int64_t repeats_ = 0;
    int64_t decodeErrors_ = 0;
    int64_t samples_ = 0;
    int64_t warned_ = 0;
    std::vector<int16_t> pcm_;
};

}  // namespace mediasim
