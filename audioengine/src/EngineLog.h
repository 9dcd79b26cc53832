// The engine log: what an exception caught in the audio code was, with the
// local time, appended to a daily file beside the library.
#pragma once

#include <string>

// Appends "<text>\t\t<y>-<m>-<d>-<h>-<min>-<s>\n" to
// "<folder>/audioengineLog_YYYYMMDD.txt". False when the file cannot be
// written.
bool AppendEngineLog(const std::string& folder, const char* text);

// The same in the folder of the engine's own library.
bool EngineLog(const char* text);

// Runs work; an exception escaping it goes to the engine log as `where`, and
// the fallback value is returned instead.
template <typename Result, typename Work>
Result Guarded(const char* where, Result fallback, Work&& work) {
    try {
        return work();
    } catch (...) {
        EngineLog(where);
        return fallback;
    }
}
