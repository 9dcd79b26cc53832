/*
 * Appends one line per call to a dated log file. Each call opens the file for appending, writes,
 * and closes it, under one process-wide mutex, so lines from different threads do not interleave.
 */
#include "EngineLog.h"

#include <cstdio>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Module.h"

bool AppendEngineLog(const std::string& folder, const char* text) {
    // The mutex is never destroyed, so logging still works from destructors run at process exit.
    static std::mutex* mutex = new std::mutex;
    if (text == nullptr) {
        return false;
    }
    const platform::LocalTime t = platform::GetLocalTime();
    char name[64];
    // Zero padding makes month 3 and day 5 give "...0305.txt".
    std::snprintf(name, sizeof name, "/audioengineLog_%04d%02d%02d.txt", t.year, t.month, t.day);
    std::lock_guard<std::mutex> lock(*mutex);
    FILE* file = std::fopen((folder + name).c_str(), "ab");
    if (file == nullptr) {
        return false;
    }
    const bool ok = std::fprintf(file, "%s\t\t%d-%d-%d-%d-%d-%d\n", text, t.year, t.month, t.day, t.hour, t.minute,
                                 t.second) > 0;
    return std::fclose(file) == 0 && ok;
}

bool EngineLog(const char* text) {
    // Worked out once, from the module that contains EngineLog itself.
    static const std::string* folder =
        new std::string(platform::DirectoryOf(platform::ModulePathOf(reinterpret_cast<const void*>(&EngineLog))));
    return AppendEngineLog(*folder, text);
}
