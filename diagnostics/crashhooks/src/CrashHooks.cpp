// Crash report handler. Has the platform catch the fatal faults when the
// library is loaded, appends a report to "<executable>.ERPTM" when one hits,
// then the fault goes on to whatever handled it before (by default: the
// process dies of the signal).
//
// The report is written in a signal context: it allocates nothing, formats
// into static buffers with its own small formatter and writes through the
// platform's signal-safe appender. The report path is learned once at load.
#include "crashhooks.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/CrashSignals.h"
#include "platform/Module.h"

namespace {

constexpr size_t kPathMax = 4096;

char g_reportPath[kPathMax];  // empty: no report
bool g_installed = false;

// ---- formatting into a static buffer

class Text {
public:
    void Clear() { m_len = 0; }
    const char* Data() const { return m_buf; }
    size_t Size() const { return m_len; }

    Text& Str(const char* s) {
        while (s != nullptr && *s != '\0' && m_len < sizeof m_buf) {
            m_buf[m_len++] = *s++;
        }
        return *this;
    }
    Text& Char(char c) {
        if (m_len < sizeof m_buf) {
            m_buf[m_len++] = c;
        }
        return *this;
    }
    Text& Dec(int64_t v, int width = 0) {
        if (v < 0) {
            Char('-');
            return UDec(uint64_t(0) - uint64_t(v), width);
        }
        return UDec(uint64_t(v), width);
    }
    Text& UDec(uint64_t v, int width = 0) { return Digits(v, 10, width); }
    Text& Hex(uint64_t v, int width) { return Digits(v, 16, width); }
    // Eight digits while the value fits 32 bits, sixteen for a wider address.
    Text& Addr(uint64_t v) { return Hex(v, (v >> 32) != 0 ? 16 : 8); }

private:
    // At least width digits, zero-padded on the left.
    Text& Digits(uint64_t v, unsigned base, int width) {
        static const char kDigits[] = "0123456789ABCDEF";
        char digits[24];
        int n = 0;
        do {
            digits[n++] = kDigits[v % base];
            v /= base;
        } while (v != 0);
        for (int i = n; i < width; ++i) {
            Char('0');
        }
        while (n > 0) {
            Char(digits[--n]);
        }
        return *this;
    }

    char m_buf[48 * 1024];
    size_t m_len;
};

Text g_text;
uint8_t g_utf16[4096];  // report text on its way to the file

// ---- the report

// "section:offset module" and the end of the line.
void AppendLocation(const platform::CodeLocation& loc, int sectionDigits) {
    g_text.Hex(loc.section, sectionDigits).Char(':');
    g_text.Addr(loc.offset).Char(' ').Str(loc.module).Char('\n');
}

void AppendLocalTime(const platform::LocalTime& t) {
    g_text.Str("Error Date time: ").Dec(t.year).Char('-').UDec(uint64_t(t.month), 2);
    g_text.Char('-').UDec(uint64_t(t.day), 2).Char(' ').UDec(uint64_t(t.hour), 2);
    g_text.Char(':').UDec(uint64_t(t.minute), 2).Char(':').UDec(uint64_t(t.second), 2).Char('\n');
}

// The processor line. Linux reports a 64-bit processor: it has no type name,
// and its architecture number has no name either.
void AppendProcessorLine(const platform::ProcessorFacts& p) {
    if (!p.described) {
        g_text.Str("Vendor: Unknown, Speed: Unknown, ");
    } else {
        g_text.Str("Vendor: ").Str(p.vendor[0] != '\0' ? p.vendor : "Unknown");
        if (p.mhz >= 0) {
            g_text.Str(", Speed: ").Dec(p.mhz).Str("MHz, ");
        } else {
            g_text.Str(", Speed: Unknown, ");
        }
    }
    g_text.Str("Type: Unknown, ");
    g_text.Str("Number Of Processors: ").UDec(p.count).Str(", ");
    if (p.architecture == platform::ProcessorFacts::kUnknownArchitecture) {
        g_text.Str("Architecture: Unknown, ");
    } else {
        g_text.Str("Architecture: Unknown ").UDec(p.architecture).Str(", ");
    }
    g_text.Str("Level: Unknown ").UDec(p.level).Str(", ");
    g_text.Str("Stepping: ").UDec(p.revision / 100).Char('-').UDec(p.revision % 100);
}

void AppendMemoryLine(const platform::MemoryFacts& m) {
    g_text.Str("Memory Used ").UDec(m.loadPercent).Str("%, Total Physical Memory ");
    g_text.UDec(m.totalPhysicalKb).Str("KB, Physical Memory Available ");
    g_text.UDec(m.availablePhysicalKb).Str("KB, ");
    g_text.Str("Total Virtual Memory ").UDec(m.totalVirtualKb);
    g_text.Str("KB, Available Virtual Memory ").UDec(m.availableVirtualKb).Str("KB, ");
    g_text.Str("Working Set Min: ").UDec(m.workingSetMinKb).Str("KB Max: ");
    g_text.UDec(m.workingSetMaxKb).Str("KB .\r\n");
}

void AppendRegisters(const platform::FaultRecord& r) {
    const auto reg = [&r](const char* label) { return r.registerValue(label); };
    g_text.Str("\nRegisters:\n");
    g_text.Str("EAX:").Addr(reg("EAX")).Str("\nEBX:").Addr(reg("EBX"));
    g_text.Str("\nECX:").Addr(reg("ECX")).Str("\nEDX:").Addr(reg("EDX"));
    g_text.Str("\nESI:").Addr(reg("ESI")).Str("\nEDI:").Addr(reg("EDI"));
    g_text.Str("\nCS:EIP:").Hex(reg("CS"), 4).Char(':').Addr(reg("EIP")).Char('\n');
    g_text.Str("SS:ESP:").Hex(reg("SS"), 4).Char(':').Addr(reg("ESP"));
    g_text.Str("  EBP:").Addr(reg("EBP")).Char('\n');
    g_text.Str("DS:").Hex(reg("DS"), 4).Str("  ES:").Hex(reg("ES"), 4);
    g_text.Str("  FS:").Hex(reg("FS"), 4).Str("  GS:").Hex(reg("GS"), 4).Char('\n');
    g_text.Str("Flags:").Addr(reg("Flags")).Char('\n');
}

void AppendCallStack(const platform::FaultRecord& r) {
    g_text.Str("\nCall stack:\n");
    g_text.Str("Address   Frame     Logical addr  Module\n");
    for (int i = 0; i < r.frameCount && i < platform::kMaxFaultFrames; ++i) {
        const platform::FaultFrame& f = r.frames[i];
        g_text.Addr(f.address).Str("  ").Addr(f.frame).Str("  ");
        AppendLocation(f.location, 4);
    }
}

void BuildReport(const platform::FaultRecord& r) {
    g_text.Clear();
    g_text.Str("//=====================================================\n");
    g_text.Str("ocx compile time\xEF\xBC\x9A" __DATE__ " " __TIME__ "\n");
    AppendLocalTime(r.time);
    g_text.Str("Exception code: ").Hex(r.exceptionCode, 8).Char(' ').Str(r.exceptionName);
    g_text.Char('\n');
    g_text.Str("Fault address:  ").Addr(r.faultAddress).Char(' ');
    AppendLocation(r.faultLocation, 2);

    g_text.Str("\nsystem details:\n");
    AppendProcessorLine(r.processor);
    g_text.Str("\n");
    AppendMemoryLine(r.memory);
    g_text.Str("\n");

    AppendRegisters(r);
    AppendCallStack(r);
    g_text.Str("\n");
}

// UTF-8 report text to UTF-16LE, without a byte-order mark.
void WriteUtf16(platform::SignalSafeAppender& file, const char* text, size_t size) {
    size_t out = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t c = uint8_t(text[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < size) {
            cp = (uint32_t(c & 0x1F) << 6) | (uint8_t(text[i + 1]) & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < size) {
            cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(uint8_t(text[i + 1]) & 0x3F) << 6) |
                 (uint8_t(text[i + 2]) & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < size) {
            cp = (uint32_t(c & 0x07) << 18) | (uint32_t(uint8_t(text[i + 1]) & 0x3F) << 12) |
                 (uint32_t(uint8_t(text[i + 2]) & 0x3F) << 6) | (uint8_t(text[i + 3]) & 0x3F);
            len = 4;
        }
        i += len;
        if (out + 4 > sizeof g_utf16) {
            file.write(g_utf16, out);
            out = 0;
        }
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            const uint32_t v = cp - 0x10000;
            const uint16_t hi = uint16_t(0xD800 + (v >> 10));
            const uint16_t lo = uint16_t(0xDC00 + (v & 0x3FF));
            g_utf16[out++] = uint8_t(hi);
            g_utf16[out++] = uint8_t(hi >> 8);
            g_utf16[out++] = uint8_t(lo);
            g_utf16[out++] = uint8_t(lo >> 8);
        } else {
            if (cp > 0xFFFF) {
                cp = 0xFFFD;
            }
            g_utf16[out++] = uint8_t(cp);
            g_utf16[out++] = uint8_t(cp >> 8);
        }
    }
    file.write(g_utf16, out);
}

// Called by the platform, one fault at a time, before the fault goes on.
void WriteReport(const platform::FaultRecord& record) {
    if (g_reportPath[0] == '\0') {
        return;
    }
    BuildReport(record);
    platform::SignalSafeAppender file(g_reportPath);
    if (file.isOpen()) {
        WriteUtf16(file, g_text.Data(), g_text.Size());
    }
}

// ---- what is learned at load

std::string ReportPathFor(const std::string& exe) {
    const size_t slash = exe.rfind('/');
    const size_t dot = exe.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        exe.size() - dot - 1 >= 3) {
        std::string path = exe.substr(0, dot + 1) + "ERPTM";
        if (path != exe) {
            return path;
        }
    }
    // No extension to replace (the usual case here), or a program that is itself
    // named *.ERPTM: never write over the program.
    return exe + ".ERPTM";
}

__attribute__((constructor)) void InstallCrashHooks() {
    const std::string exe = platform::ExecutablePath();
    if (!exe.empty()) {
        const std::string path = ReportPathFor(exe);
        if (path.size() < sizeof g_reportPath) {
            std::memcpy(g_reportPath, path.c_str(), path.size() + 1);
        }
    }
    g_installed = platform::InstallFatalSignalHandlers(WriteReport);
}

__attribute__((destructor)) void RemoveCrashHooks() {
    if (g_installed) {
        platform::RemoveFatalSignalHandlers();
        g_installed = false;
    }
}

}  // namespace

extern "C" void dhsetca(void) {}
