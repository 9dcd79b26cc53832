/*
 * Writes timestamped, levelled log lines to the debug sink and, once LogInit has opened a file,
 * appends them to that file as well. LogInit, WriteLog and LogFinish share one descriptor and path
 * under g_logMutex. LogInit may be called again to switch files, and LogFinish closes the file.
 * Messages are formatted into fixed buffers, so each line is at most 511 characters, newline
 * included.
 */
#include "networklib/QlixLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/DebugSink.h"

namespace {

// Longest path LogInit accepts; g_logPath has one more byte for the terminator.
constexpr size_t kMaxPath = 255;
// Longest line written, newline included; the formatting buffers are one byte larger for the
// terminator.
constexpr size_t kMaxLine = 511;

// Indexed by the clamped level 0..2; each name is eight characters wide so the columns after it
// line up.
const char* const kLevelNames[3] = {"INFO    ", "WARNING ", "CRITICAL"};

// Guards the descriptor so that LogFinish or a second LogInit cannot close it
// under a writer (the number could be reused by an unrelated file).
constinit std::mutex g_logMutex;
constinit int g_logFd = -1;
constinit char g_logPath[kMaxPath + 1] = {};

// Loops over partial writes and retries on EINTR. Any other error, or a write of zero bytes, ends
// it silently and the rest of the line is dropped.
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

// Returns 0 on success, -10 when the path is empty, too long or cannot be opened, and -11 when the
// seek fails.
int LogInit(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return -10;
    }
    // A longer path is refused: cutting it would log into some other file.
    const size_t length = strnlen(path, kMaxPath + 1);
    if (length > kMaxPath) {
        return -10;
    }
    // The file is opened before the lock is taken, so a failure here leaves the current log file
    // in use. Mode 0600 applies only when the file is created.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -10;
    }
    if (lseek(fd, 0, SEEK_END) < 0) {
        close(fd);
        return -11;
    }
    // The old descriptor is closed and replaced under the same lock that writers hold.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFd >= 0) {
        close(g_logFd);
    }
    g_logFd = fd;
    std::memcpy(g_logPath, path, length);
    g_logPath[length] = '\0';
    return 0;
}

// Levels below 0 are logged as INFO and above 2 as CRITICAL. INFO lines leave out the source
// location.
void WriteLog(const char* file, int line, int level, const char* format, ...) {
    if (file == nullptr || format == nullptr) {
        return;
    }
    char message[kMaxLine + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message to fit the buffer and always terminates it.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    if (level < 0) {
        level = 0;
    } else if (level > 2) {
        level = 2;
    }

    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    char stamp[64];
    // Milliseconds come from the microseconds, so 123456 µs prints as ".123".
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000));

    const unsigned thread = static_cast<unsigned>(gettid());
    char text[kMaxLine + 1];
    int n;
    if (level == 0) {
        n = std::snprintf(text, sizeof text, "%s\t%s\t%u\t%s\n", stamp, kLevelNames[level], thread, message);
    } else {
        n = std::snprintf(text, sizeof text, "%s\t%s\t%04u\t%s\t@%s:%d\n", stamp, kLevelNames[level], thread, message,
                          file, line);
    }
    // n is the length the whole line would have had, which can exceed kMaxLine even though
    // snprintf stopped at the buffer's end.
    if (n < 0) {
        return;
    }
    size_t length = static_cast<size_t>(n);
    // Example: n = 600 gives length 511, a newline at text[510] and the terminator at text[511].
    if (length > kMaxLine) {
        // Cut, but still one line: the next line must not run on into this one.
        length = kMaxLine;
        text[length - 1] = '\n';
        text[length] = '\0';
    }

    // The debug sink gets the line even when no log file is open.
    platform::OutputDebugStringA(text);
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFd >= 0) {
        WriteAll(g_logFd, text, length);
    }
}

void LogFinish() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFd >= 0) {
        close(g_logFd);
        g_logFd = -1;
    }
    g_logPath[0] = '\0';
}
