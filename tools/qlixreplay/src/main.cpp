// qlixreplay: a captured device stream through the frame assembler, for a
// look at what a device sent. See --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "StreamReplay.h"

namespace {

const char kHelp[] =
    "usage: qlixreplay [--format FMT] [options] INPUT\n"
    "\n"
    "Reads a raw device stream (a capture of device packets, or the receive dump\n"
    "a media session writes while the marker file c:\\dbgrtsp.dat exists), feeds it\n"
    "through the frame assembler in pieces as a media session does, and prints\n"
    "what came out: frames by type, bytes, first and last time stamps and frame\n"
    "times, channels, whether the end of a recorded file came, and the frames\n"
    "given up (incomplete when newer frames were held) or dropped (waiting for a\n"
    "key frame, or beyond the assembler's limits).\n"
    "\n"
    "  --format FMT           stdsc, stdsp, s20150608, smf20150608 (default: as a\n"
    "                         session chooses: stdsc with --typefor 1, else\n"
    "                         s20150608)\n"
    "  --typefor N            stream layout switch of the settings, 0 or 1\n"
    "  --dateptsbyteorder N   1: stdsc/stdsp time stamps are big-endian (default 0)\n"
    "  --datatype N           data type of the session: 0 or 1 audio and video\n"
    "                         (default 0), 2 or 3 audio only\n"
    "  --chunk N              bytes per piece fed to the assembler (default 131072,\n"
    "                         a session's largest read)\n"
    "  --h264 OUT             write the video frames of one channel to OUT as an\n"
    "                         H.264 Annex B elementary stream\n"
    "  --channel N            the channel for --h264 (stream number of a\n"
    "                         multi-channel stream; default 0)\n"
    "  --json                 print the summary as one JSON object\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 when the input was read and every output written, 1 when an\n"
    "input or output failed, 2 for bad arguments.\n";

int Usage(const std::string& text) {
    std::fprintf(stderr, "qlixreplay: %s (see --help)\n", text.c_str());
    return 2;
}

bool ToInt(const char* text, long low, long high, int32_t& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) {
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qlixreplay;
    ReplayOptions options;
    std::string input;
    std::string h264;
    int32_t channel = 0;
    bool json = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                return nullptr;
            }
            (void)name;
            return argv[++i];
        };
        int32_t n = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--format") {
            const char* v = value("--format");
            if (v == nullptr) {
                return Usage("--format needs a value");
            }
            options.format = v;
        } else if (a == "--typefor" || a == "--dateptsbyteorder" || a == "--datatype" || a == "--chunk" ||
                   a == "--channel") {
            const char* v = value(a.c_str());
            const bool chunk = a == "--chunk";
            const bool flag = a == "--typefor" || a == "--dateptsbyteorder";
            if (v == nullptr || !ToInt(v, chunk ? 1 : (flag ? 0 : -1), chunk ? (64 << 20) : (flag ? 1 : 255), n)) {
                return Usage(a + " needs " + (flag ? "0 or 1" : chunk ? "a size from 1 to 67108864" : "a number"));
            }
            if (a == "--typefor") {
                options.typeFor = n;
            } else if (a == "--dateptsbyteorder") {
                options.datePtsByteOrder = static_cast<uint8_t>(n);
            } else if (a == "--datatype") {
                options.dataType = n;
            } else if (chunk) {
                options.chunk = n;
            } else {
                channel = n;
            }
        } else if (a == "--h264") {
            const char* v = value("--h264");
            if (v == nullptr) {
                return Usage("--h264 needs a file name");
            }
            h264 = v;
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option " + a);
        } else if (input.empty()) {
            input = a;
        } else {
            return Usage("more than one input");
        }
    }
    if (input.empty()) {
        return Usage("no input");
    }

    CStreamReplay replay;
    std::string error;
    if (!replay.Open(options, error)) {
        return Usage(error);
    }
    std::unique_ptr<CH264Sink> h264Sink;
    if (!h264.empty()) {
        h264Sink = std::make_unique<CH264Sink>(h264, channel);
        if (!h264Sink->Opened()) {
            std::fprintf(stderr, "qlixreplay: cannot write %s: %s\n", h264.c_str(), std::strerror(errno));
            return 1;
        }
        replay.AddSink(h264Sink.get());
    }
    const bool read = replay.FeedFile(input, error);
    std::string finishError;
    const bool finished = replay.Finish(finishError);
    if (!read) {
        std::fprintf(stderr, "qlixreplay: %s\n", error.c_str());
        return 1;
    }
    if (json) {
        std::printf("%s\n", replay.SummaryJson().c_str());
    } else {
        std::fputs(replay.SummaryText().c_str(), stdout);
        if (h264Sink) {
            std::printf("h264 frames      %llu written to %s\n", static_cast<unsigned long long>(h264Sink->Frames()),
                        h264.c_str());
        }
    }
    if (!finished) {
        std::fprintf(stderr, "qlixreplay: %s\n", finishError.c_str());
        return 1;
    }
    return 0;
}
