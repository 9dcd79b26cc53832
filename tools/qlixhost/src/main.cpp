// qlixhost: hosts video controls the way a page does, run by JSON lines.
// See --help.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SdkLoader.h"
#include "ScriptHost.h"
#include "qlixctl/qlixctl.h"

namespace {

// The usage text for --help. The CommandLine test looks for several of its option names and host
// commands in it, so renaming them here breaks that test.
const char kHelp[] =
    "usage: qlixhost [--size WxH] [--controls N] [--script FILE] [--window] [--sdk LIB]\n"
    "       qlixhost --describe | --help\n"
    "\n"
    "Creates a top-level window (the page), puts N video controls side by side\n"
    "into it, and runs them by JSON lines: one call a line on standard input, or\n"
    "from FILE; one answer a line on standard output, and every IntDataNotify\n"
    "event as a line of its own, in the order fired. The host ends at \"quit\" or\n"
    "at the end of its input, ending every control first.\n"
    "\n"
    "  --size WxH     host window size (default 1280x720)\n"
    "  --controls N   controls side by side, 1..16 (default 1)\n"
    "  --script FILE  read the lines from FILE instead of standard input\n"
    "  --window       show the host window in a real SDL2 window (needs a display;\n"
    "                 without one the host says so on stderr and runs headless)\n"
    "  --sdk LIB      use the sdkv_ functions of LIB instead of libqlix3.so\n"
    "  --describe     print the control's type library and exit\n"
    "  --help         this text\n"
    "\n"
    "Calls (methods of _Dqlixctl; \"control\":K picks a control, default 0):\n"
    "  {\"id\":1,\"call\":\"StartLiveTask\",\"args\":[7,\"127.0.0.1\",6605,\"{\\\"VEHICLEID\\\":1}\"]}\n"
    "  {\"id\":2,\"call\":\"ocxInformation\",\"args\":[2]}            property get\n"
    "  {\"id\":3,\"call\":\"ocxInformation\",\"args\":[2,\"{...}\"]}    property put\n"
    "Arguments are JSON integers and strings; answers are {\"id\":1,\"result\":0}\n"
    "(a string for the methods that return one, null for a put).\n"
    "\n"
    "Events:\n"
    "  {\"event\":\"IntDataNotify\",\"control\":0,\"args\":[msg_type,trans_no,data_type,\n"
    "   \"server_ip\",server_port,\"cmd_str\",cmd_len]}\n"
    "\n"
    "Host commands ({\"id\":4,\"host\":\"screenshot\",\"args\":[\"out.png\"]}):\n"
    "  screenshot FILE    PNG of the host window\n"
    "  resize W H         new host window size; the controls are laid out again\n"
    "  click X Y          a left click at X,Y of the host window (selects a video window)\n"
    "  sleep MS           pause, events still arrive\n"
    "  wait TYPE [MS [TEXT]]  until an IntDataNotify with msg_type TYPE (a number or\n"
    "                     \"0x10000C\") has come, at most MS ms (default 10000); with\n"
    "                     TEXT only one whose cmd_str contains it; each event, also\n"
    "                     one that came before, answers one wait; the result is the\n"
    "                     event's args\n"
    "  quit [STATUS]      end the controls and exit with STATUS (default 0)\n"
    "\n"
    "Unknown calls, bad JSON lines and arguments of the wrong type get\n"
    "{\"id\":..,\"error\":\"...\"} and the host carries on.\n"
    "\n"
    "Exit status: as quit says (0 at the end of the input), 1 when the window or\n"
    "a control cannot be made or the script or LIB cannot be read, 2 for bad\n"
    "arguments.\n";

// Reports a bad argument on stderr and gives exit status 2, the status the help text promises for
// bad arguments; main returns it at once.
int Usage(const std::string& text) {
    std::fprintf(stderr, "qlixhost: %s (see --help)\n", text.c_str());
    return 2;
}

// Reads "WxH" into two ints: strtol takes the width, the next character must be x or X, and the
// height must run to the end of the text. For "640x360" the width is 640, end stops at the x, and
// 360 reaches the terminator. Both must lie in 16..8192, so "10x10", "100" and "640x" fail, and on
// failure width and height keep their earlier values.
bool ParseSize(const char* text, int* width, int* height) {
    char* end = nullptr;
    const long w = std::strtol(text, &end, 10);
    if (end == text || (*end != 'x' && *end != 'X')) return false;
    const char* rest = end + 1;
    const long h = std::strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || w < 16 || h < 16 || w > 8192 || h > 8192) return false;
    *width = int(w);
    *height = int(h);
    return true;
}

// Handler for SIGINT and SIGTERM; it only calls RequestStop, which is declared usable from any
// thread.
void OnSignal(int) { CScriptHost::RequestStop(); }

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    std::string script;
    std::string sdk;
    // Options are handled left to right and the first bad one returns, so "--controls 0 --help"
    // exits 2 while "--help --controls 0" prints the help and exits 0.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // value consumes the next argument and moves i past it; it gives null when the option is
        // the last argument, and each caller turns that into a usage error.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--describe") {
            std::fputs(qlixctl_TypeLib()->Describe().c_str(), stdout);
            return 0;
        } else if (arg == "--size") {
            const char* v = value("--size");
            if (!v || !ParseSize(v, &options.width, &options.height)) return Usage("--size takes WxH, 16..8192 each");
        } else if (arg == "--controls") {
            const char* v = value("--controls");
            char* end = nullptr;
            // An empty value parses as 0 with end at the terminator, so the range check refuses
            // it; trailing text such as "3x" leaves end on the x and is refused too.
            const long n = v ? std::strtol(v, &end, 10) : 0;
            if (!v || *end != '\0' || n < 1 || n > 16) return Usage("--controls takes 1..16");
            options.controls = int(n);
        } else if (arg == "--script") {
            const char* v = value("--script");
            if (!v) return Usage("--script takes a file");
            script = v;
        } else if (arg == "--sdk") {
            const char* v = value("--sdk");
            if (!v) return Usage("--sdk takes a library");
            sdk = v;
        } else if (arg == "--window") {
            options.window = true;
        } else {
            return Usage("unknown argument " + arg);
        }
    }

    // The script, when given, replaces standard input as Run's line source. It is opened before
    // the SDK is loaded, so an unreadable script exits 1 without loading anything.
    int input = STDIN_FILENO;
    if (!script.empty()) {
        input = open(script.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            std::fprintf(stderr, "qlixhost: %s: %s\n", script.c_str(), std::strerror(errno));
            return 1;
        }
    }
    // The replacement SDK table is handed over before the host exists, so it is in place before
    // Start makes any control; a failure exits 1 before any window is made.
    if (!sdk.empty()) {
        std::string error;
        if (!CSdkLoader::Use(sdk, &error)) {
            std::fprintf(stderr, "qlixhost: --sdk: %s\n", error.c_str());
            return 1;
        }
    }
    // A reader that went away must not end the host in the middle of a line.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    // Stays 1 when Start fails, matching the help text's status for a window or control that
    // cannot be made; otherwise Run's status replaces it.
    int status = 1;
    {
        CScriptHost host(options, stdout);
        std::string error;
        if (!host.Start(&error)) {
            std::fprintf(stderr, "qlixhost: %s\n", error.c_str());
        } else {
            status = host.Run(input);
        }
    }
    // Standard input is left open; only a descriptor opened by this code is closed.
    if (input != STDIN_FILENO) close(input);
    return status;
}
