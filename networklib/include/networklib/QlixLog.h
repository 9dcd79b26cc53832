// The framework's log: tab-separated lines of time, level, thread and message.
#pragma once

// Opens (creating it, owner read and write) the log file and appends there from
// now on. 0; -10 for a null or empty path, a path longer than 255 characters or
// a file that cannot be opened; -11 if it cannot be positioned at its end. On
// failure an earlier log file stays in use.
int LogInit(const char* path);

// Formats one line and writes it to the debug output and, once LogInit has
// opened one, to the log file, each as one write. Levels: 0 "INFO    ",
// 1 "WARNING ", 2 "CRITICAL" (others are clamped); levels 1 and 2 add
// "@file:line". Lines are at most 511 characters and always end with a line
// feed. Nothing happens for a null file or format.
void WriteLog(const char* file, int line, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Closes the log file; lines go on to the debug output only.
void LogFinish();
