// qlixreplay: a captured device stream through the frame assembler, for a
// look at what a device sent. See --help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AviSink.h"
#include "BmpSink.h"
#include "H264Sink.h"
#include "StreamReplay.h"

namespace {

// Printed by --help on standard output with exit status 0; its exit status paragraph matches
// main's returns: 2 from Usage, 1 when an input or output fails.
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
    "  --avi OUT              write the video and audio of one channel to OUT\n"
    "                         through the AVI writer (as a download into a file)\n"
    "  --audioinformat N      codec variant of the audio conversion: 308 or 326\n"
    "                         as the settings' AudioInFormat (default 0)\n"
    "  --bmp DIR              decode the video of one channel and save pictures\n"
    "                         into DIR as picture_NNNNNN.bmp, with the channel and\n"
    "                         frame time in a caption band below the picture\n"
    "  --bmp-every N          save the 1st picture and every Nth after it\n"
    "                         (default 25)\n"
    "  --channel N            the channel for --h264, --avi and --bmp (stream\n"
    "                         number of a multi-channel stream; default 0)\n"
    "  --json                 print the summary as one JSON object\n"
    "  --help                 this text\n"
    "\n"
    "Exit status: 0 when the input was read and every output written, 1 when an\n"
    "input or output failed, 2 for bad arguments.\n";

// Every argument error ends here. The message goes to standard error, and the caller returns the 2
// given back as the exit status for bad arguments.
int Usage(const std::string& text) {
    std::fprintf(stderr, "qlixreplay: %s (see --help)\n", text.c_str());
    return 2;
}

// Parses with strtol in base 0, so "0x10" gives 16 and "010" gives 8. It returns false, leaving
// out untouched, for an empty string, for trailing characters such as "12k", for a value beyond
// long (errno set) or for a value outside low..high.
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

// Every argument is parsed first; then the replay is opened, then the sinks, then the input is
// read. Sinks are created only after Open succeeds, so a bad format exits with 2 before any output
// file is created.
int main(int argc, char** argv) {
    using namespace qlixreplay;
    ReplayOptions options;
    std::string input;
    std::string h264;
    std::string avi;
    std::string bmpDir;
    int32_t bmpEvery = 25;
    int32_t channel = 0;
    bool json = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Returns the argument after the option and moves i past it, so the loop never reads that
        // value again as an option or as the input. It returns null when the option is the last
        // argument; name is not used.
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
        } else if (a == "--audioinformat" || a == "--bmp-every") {
            const char* v = value(a.c_str());
            // --bmp-every must be at least 1; --audioinformat takes any value from -2147483647 to
            // 2147483647.
            if (v == nullptr || !ToInt(v, a == "--bmp-every" ? 1 : -2147483647L, 2147483647L, n)) {
                return Usage(a + (a == "--bmp-every" ? " needs a positive number" : " needs a number"));
            }
            if (a == "--bmp-every") {
                bmpEvery = n;
            } else {
                options.audioInFormat = n;
            }
        } else if (a == "--avi" || a == "--bmp") {
            const char* v = value(a.c_str());
            if (v == nullptr) {
                return Usage(a + " needs a path");
            }
            (a == "--avi" ? avi : bmpDir) = v;
        } else if (a == "--typefor" || a == "--dateptsbyteorder" || a == "--datatype" || a == "--chunk" ||
                   a == "--channel") {
            const char* v = value(a.c_str());
            const bool chunk = a == "--chunk";
            const bool flag = a == "--typefor" || a == "--dateptsbyteorder";
            // The range depends on the option: --chunk takes 1 to 67108864 (64 << 20), --typefor
            // and --dateptsbyteorder take 0 or 1, and --datatype and --channel take -1 to 255. For
            // example, --chunk 0 or --typefor 2 ends with status 2.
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
    // Open fails when the options make no assembler, for example an unknown --format; that counts
    // as a bad argument, status 2.
    if (!replay.Open(options, error)) {
        return Usage(error);
    }
    // The sinks are owned here and the replay keeps only raw pointers, so each must stay alive
    // until Finish below returns. Each is added only after its output opened; the first one that
    // cannot open ends the run with status 1.
    std::unique_ptr<CH264Sink> h264Sink;
    if (!h264.empty()) {
        h264Sink = std::make_unique<CH264Sink>(h264, channel);
        if (!h264Sink->Opened()) {
            std::fprintf(stderr, "qlixreplay: cannot write %s: %s\n", h264.c_str(), std::strerror(errno));
            return 1;
        }
        replay.AddSink(h264Sink.get());
    }
    std::unique_ptr<CAviSink> aviSink;
    if (!avi.empty()) {
        aviSink = std::make_unique<CAviSink>(avi, channel, options.typeFor, options.audioInFormat);
        if (!aviSink->Opened()) {
            std::fprintf(stderr, "qlixreplay: cannot create %s (it may exist already)\n", avi.c_str());
            return 1;
        }
        replay.AddSink(aviSink.get());
    }
    std::unique_ptr<CBmpSink> bmpSink;
    if (!bmpDir.empty()) {
        bmpSink = std::make_unique<CBmpSink>(bmpDir, channel, bmpEvery);
        if (!bmpSink->Opened()) {
            std::fprintf(stderr, "qlixreplay: no picture decoder\n");
            return 1;
        }
        replay.AddSink(bmpSink.get());
    }
    // Finish runs even when reading failed, so every sink still gets its Finish call. The read
    // error is then reported first, with status 1 and no summary.
    const bool read = replay.FeedFile(input, error);
    std::string finishError;
    const bool finished = replay.Finish(finishError);
    if (!read) {
        std::fprintf(stderr, "qlixreplay: %s\n", error.c_str());
        return 1;
    }
    // With --json only the summary object is printed; the per-sink counts appear only in the text
    // form.
    if (json) {
        std::printf("%s\n", replay.SummaryJson().c_str());
    } else {
        std::fputs(replay.SummaryText().c_str(), stdout);
        if (h264Sink) {
            std::printf("h264 frames      %llu written to %s\n", static_cast<unsigned long long>(h264Sink->Frames()),
                        h264.c_str());
        }
        if (aviSink) {
            std::printf("avi frames       %llu written to %s, %llu refused\n",
                        static_cast<unsigned long long>(aviSink->Written()), avi.c_str(),
                        static_cast<unsigned long long>(aviSink->Refused()));
        }
        if (bmpSink) {
            std::printf("pictures         %llu decoded, %llu saved in %s\n",
                        static_cast<unsigned long long>(bmpSink->Pictures()),
                        static_cast<unsigned long long>(bmpSink->Saved()), bmpDir.c_str());
        }
    }
    // A sink that could not finish its output still lets the summary above be printed, but the run
    // then exits with 1.
    if (!finished) {
        std::fprintf(stderr, "qlixreplay: %s\n", finishError.c_str());
        return 1;
    }
    return 0;
}
