/*
 * Helpers for a socket named by MY_HANDLE, which HandleToFd turns into a descriptor: sending or
 * receiving a whole buffer with an optional wait, a single receive, and keep-alive and buffer-size
 * options. The file also has an XOR checksum, UTF-8/GBK conversion through iconv that puts a
 * replacement character in place of bytes it cannot convert, and deletion of a temporary
 * directory's contents. Failures are logged through WriteLog under a fixed source name and line
 * numbers. Results follow one scheme: -3 for bad arguments, -1 for failure and -5 for an
 * incomplete fixed-size receive.
 */
#include "networklib/QlixUtil.h"

#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "SocketHandle.h"
#include "networklib/QlixLog.h"

namespace {

using networklib_detail::HandleToFd;

// Log lines of these helpers carry the source name and line numbers that the
// other libraries' log readers know them by.
constexpr const char* kLogSource = "common\\qlix_util";
// Each WriteLog call below passes one of these as its line, so an event is always reported under
// the same number wherever this code moves.
constexpr int kLineRecvFixInvalid = 98;
constexpr int kLineRecvFixClosed = 108;
constexpr int kLineRecvFixWouldBlock = 118;
constexpr int kLineRecvFixFailed = 125;
constexpr int kLineRecvInvalid = 141;
constexpr int kLineRecvClosed = 148;
constexpr int kLineRecvWouldBlock = 159;
constexpr int kLineRecvFailed = 166;
constexpr int kLineSendInvalid = 180;
constexpr int kLineSendRetry = 193;

void PauseMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Milliseconds for poll(); a partial millisecond counts as a whole one.
int TimeoutMs(const CMyTimeValue& tv) {
    // When Usec has a part below a whole millisecond, one millisecond is added, so a 500 µs
    // time-out waits 1 ms instead of polling with 0.
    int64_t ms = tv.GetMilliSec();
    if (tv.Usec() % 1000 != 0) {
        ++ms;
    }
    // Clamped because poll takes an int.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// 1 ready (or an error condition that the next call reports), 0 timed out,
// -1 failed (errno set).
int WaitFor(int fd, short events, const CMyTimeValue& timeout) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    // A poll interrupted by a signal returns -1 with errno EINTR, and callers treat that case
    // themselves.
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, TimeoutMs(timeout));
    // POLLNVAL means fd is not open and becomes EBADF. POLLERR and POLLHUP count as ready, so the
    // next send or recv reports the error.
    if (rc > 0 && (p.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    return rc > 0 ? 1 : rc;
}

bool IsTransient(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// ---------------------------------------------------------------------------
// Character sets

// Bytes to step over at s (n bytes left): the whole sequence when it is valid
// UTF-8, else its longest start that could still have become valid (at least
// one byte), so that one broken character gives one replacement.
size_t Utf8Step(const unsigned char* s, size_t n) {
    // Example: E4 B8 41 stops at 41, so the step is 2. Bytes C0, C1, F5..FF and a stray
    // continuation byte each step 1.
    const unsigned char c = s[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // These narrower ranges after E0, ED, F0 and F4 reject overlong forms, surrogates and code
        // points above U+10FFFF.
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    size_t i = 1;
    // Stopping at n means a sequence cut off by the end of the input counts only the bytes that
    // are there.
    for (; i < need && i < n; ++i) {
        const unsigned char b = s[i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            break;
        }
    }
    return i;
}

enum class Direction { Utf8ToGbk, GbkToUtf8 };

// Converts src into dst[0 .. dstSize-1] (terminated), never beyond.
int Convert(Direction dir, const char* src, int srcLength, char* dst, int dstSize, int* outCount) {
    if (src == nullptr || dst == nullptr || dstSize <= 0) {
        return -3;
    }
    size_t inLeft = srcLength < 0 ? std::strlen(src) : strnlen(src, static_cast<size_t>(srcLength));
    const bool toGbk = dir == Direction::Utf8ToGbk;
    // GBK covers GB2312, so the GB2312 and GBK wrappers below share this conversion.
    iconv_t cd = toGbk ? iconv_open("GBK", "UTF-8") : iconv_open("UTF-8", "GBK");
    // Even on failure dst is left as an empty string, and *outCount is 1 for its terminator.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        dst[0] = '\0';
        if (outCount != nullptr) {
            *outCount = 1;
        }
        return -1;
    }
    // One byte stays reserved for the terminator.
    static const char kGbkReplacement[] = "?";
    static const char kUtf8Replacement[] = "\xEF\xBF\xBD";
    const char* replacement = toGbk ? kGbkReplacement : kUtf8Replacement;
    const size_t replacementLength = std::strlen(replacement);

    char* in = const_cast<char*>(src);  // iconv's prototype; the bytes are only read
    char* out = dst;
    size_t outLeft = static_cast<size_t>(dstSize) - 1;
    bool fits = true;
    while (inLeft > 0) {
        size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        // Any result other than -1 means all remaining input was converted.
        if (rc != static_cast<size_t>(-1)) {
            break;
        }
        // E2BIG: the output is full; what fits is kept and -1 is returned.
        if (errno == E2BIG) {
            fits = false;
            break;
        }
        if (errno != EILSEQ && errno != EINVAL) {
            fits = false;  // nothing else is documented; give up with what fits
            break;
        }
        // An invalid or unmappable sequence: one replacement for it, then go on.
        const size_t skip = toGbk ? Utf8Step(reinterpret_cast<const unsigned char*>(in), inLeft) : 1;
        // If the replacement does not fit, conversion stops with what is already written.
        if (outLeft < replacementLength) {
            fits = false;
            break;
        }
        std::memcpy(out, replacement, replacementLength);
        out += replacementLength;
        outLeft -= replacementLength;
        in += skip;
        inLeft -= skip;
        // Resets the converter's shift state so the skipped bytes leave no partial state behind.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    iconv_close(cd);
    *out++ = '\0';
    if (outCount != nullptr) {
        *outCount = static_cast<int>(out - dst);
    }
    return fits ? 0 : -1;
}

// Wide text (UTF-32 on this platform) to UTF-8; false for invalid code points.
bool WideToUtf8(const wchar_t* text, std::string& out) {
    for (; *text != L'\0'; ++text) {
        auto cp = static_cast<uint32_t>(*text);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // Surrogate values are not code points and cannot be encoded.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                return false;
            }
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

namespace fs = std::filesystem;

// Deletes the contents of dir; links are removed as links, never followed.
void DeleteContents(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        std::error_code typeEc;
        // is_directory follows links, so the is_symlink test keeps a link to a directory from
        // being descended into.
        if (it->is_directory(typeEc) && !it->is_symlink(typeEc)) {
            DeleteContents(entry);
        }
        std::error_code removeEc;
        // A subdirectory that could not be emptied fails to be removed here and stays.
        fs::remove(entry, removeEc);  // a failure on one entry does not stop the rest
        // ec is set only by increment; once iteration itself fails, the remaining entries are left
        // in place.
        if (ec) {
            break;
        }
    }
}

}  // namespace

// Sends all length bytes and returns 0, or -3 for bad arguments, or -1 on a non-transient error.
// Transient errors are logged and retried after 20 ms for as long as they recur. A timeout bounds
// each wait, not the whole send.
int QLIX_UTIL::send_fix_data(MY_HANDLE handle, const char* data, int length, const CMyTimeValue* timeout) {
    if (data == nullptr || length < 0) {
        WriteLog(kLogSource, kLineSendInvalid, 1, "invalid para.");
        return -3;
    }
    const int fd = HandleToFd(handle);
    int sent = 0;
    while (sent < length) {
        int rc = 0;
        if (timeout != nullptr) {
            // A time-out of the wait only means: try the send anyway.
            rc = WaitFor(fd, POLLOUT, *timeout) < 0 ? -1 : 0;
        } else if (fd < 0) {
            errno = EBADF;
            rc = -1;
        }
        if (rc == 0) {
            // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
            ssize_t n = send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<int>(n);
                PauseMs(1);
                continue;
            }
        }
        const int err = errno;
        if (!IsTransient(err)) {
            return -1;
        }
        WriteLog(kLogSource, kLineSendRetry, 1, "send cmd data to server failed, errorcode=%d.", err);
        PauseMs(20);
    }
    return 0;
}

// Receives exactly length bytes and returns 0. It returns -3 for bad arguments and -1 when the
// peer closes or an error occurs. It returns -5 when no data is available; bytes already received
// stay in buffer but are not reported.
int QLIX_UTIL::recv_fix_data(MY_HANDLE handle, char* buffer, int length, const CMyTimeValue* timeout) {
    if (length == 0) {
        return 0;
    }
    if (buffer == nullptr || length < 0) {
        WriteLog(kLogSource, kLineRecvFixInvalid, 1, "invalid para.");
        return -3;
    }
    const int fd = HandleToFd(handle);
    int received = 0;
    for (;;) {
        int flags = 0;
        if (timeout != nullptr) {
            int w = WaitFor(fd, POLLIN, *timeout);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                WriteLog(kLogSource, kLineRecvFixFailed, 1, "Failure to receive data from client, errno: %d.", errno);
                return -1;
            }
            // After a timed-out wait the receive is made non-blocking, so a silent peer ends in
            // EAGAIN and -5 instead of blocking.
            if (w == 0) {
                flags = MSG_DONTWAIT;  // the time-out bounds blocking sockets too
            }
        }
        // A negative descriptor is turned into an EBADF failure without calling recv.
        ssize_t n = fd < 0 ? (errno = EBADF, -1) : recv(fd, buffer + received, static_cast<size_t>(length - received), flags);
        if (n == 0) {
            WriteLog(kLogSource, kLineRecvFixClosed, 1, "treceving abnormity , errno: %d.", errno);
            return -1;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) {
                continue;
            }
            if (err == EAGAIN || err == EWOULDBLOCK) {
                WriteLog(kLogSource, kLineRecvFixWouldBlock, 1,
                         "receving message is immediately able to finish, and has receved %d bytes, errno: %d.",
                         received, err);
                return -5;  // a partial message is not a message
            }
            WriteLog(kLogSource, kLineRecvFixFailed, 1, "Failure to receive data from client, errno: %d.", err);
            return -1;
        }
        PauseMs(1);
        received += static_cast<int>(n);
        if (received >= length) {
            return 0;
        }
    }
}

// Makes one receive of up to *length bytes and sets *length to the count. When nothing is
// available or the call was interrupted, it returns 0 with *length 0. A closed peer gives -1 and
// leaves *length as it was.
int QLIX_UTIL::recv_data(MY_HANDLE handle, char* buffer, int* length) {
    if (buffer == nullptr || length == nullptr || *length <= 0) {
        WriteLog(kLogSource, kLineRecvInvalid, 1, "invalid para.");
        return -3;
    }
    const int fd = HandleToFd(handle);
    ssize_t n = fd < 0 ? (errno = EBADF, -1) : recv(fd, buffer, static_cast<size_t>(*length), 0);
    if (n == 0) {
        WriteLog(kLogSource, kLineRecvClosed, 1, "treceving abnormity , errno: %d.", errno);
        return -1;
    }
    if (n < 0) {
        const int err = errno;
        *length = 0;
        if (IsTransient(err)) {
            WriteLog(kLogSource, kLineRecvWouldBlock, 1,
                     "receving message is immediately able to finish, and has receved %d bytes, errno: %d.", 0, err);
            return 0;
        }
        WriteLog(kLogSource, kLineRecvFailed, 1, "Failure to receive data from client, errno: %d.", err);
        return -1;
    }
    *length = static_cast<int>(n);
    return 0;
}

// Milliseconds round up to whole seconds: 1500 gives 2 and 1 gives 1. Options are set in order,
// and a failure returns -1 with the earlier options left in effect.
int QLIX_UTIL::set_sock_keep_alive(MY_HANDLE handle, int idleMs, int intervalMs) {
    const int fd = HandleToFd(handle);
    if (fd < 0 || idleMs <= 0 || intervalMs <= 0) {
        return -1;
    }
    int on = 1;
    int idle = idleMs / 1000 + (idleMs % 1000 != 0 ? 1 : 0);
    int interval = intervalMs / 1000 + (intervalMs % 1000 != 0 ? 1 : 0);
    // n/a
    int count = 10;  // probes before the connection is declared dead
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
        return -1;
    }
    return 0;
}

// Only sizes from 1024 to 1048576 are accepted. Once the size is in range the result is 0,
// whatever setsockopt returns.
int QLIX_UTIL::set_sock_recvbuf_size(MY_HANDLE handle, int size) {
    const int fd = HandleToFd(handle);
    if (fd < 0 || size < 1024 || size > 1048576) {
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return 0;
}

// Same as the receive buffer, but the lower bound is 128.
int QLIX_UTIL::set_sock_sendbuf_size(MY_HANDLE handle, int size) {
    const int fd = HandleToFd(handle);
    if (fd < 0 || size < 128 || size > 1048576) {
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return 0;
}

// Example: {0x01, 0x03} gives 0x02. Null or empty input gives 0, the same as data whose bytes
// cancel out.
unsigned char QLIX_UTIL::xor_sum(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) {
        return 0;
    }
    unsigned char sum = 0;
    for (int i = 0; i < length; ++i) {
        sum ^= data[i];
    }
    return sum;
}

int QLIX_UTIL::utf8_to_gb2312(const char* src, int srcLength, char* dst, int dstSize, int* outCount) {
    return Convert(Direction::Utf8ToGbk, src, srcLength, dst, dstSize, outCount);
}

int QLIX_UTIL::utf8_to_gbk(const char* src, int srcLength, char* dst, int dstSize, int* outCount) {
    return Convert(Direction::Utf8ToGbk, src, srcLength, dst, dstSize, outCount);
}

int QLIX_UTIL::gb2312_to_utf8(const char* src, int srcLength, char* dst, int dstSize, int* outCount) {
    return Convert(Direction::GbkToUtf8, src, srcLength, dst, dstSize, outCount);
}

int QLIX_UTIL::gbk_to_utf8(const char* src, int srcLength, char* dst, int dstSize, int* outCount) {
    return Convert(Direction::GbkToUtf8, src, srcLength, dst, dstSize, outCount);
}

// Returns -3 for a null, empty, unencodable or root path. Otherwise it returns 1, including when
// the path is not a directory or some deletions fail. A non-zero removeSelf also removes the
// directory itself.
int QLIX_UTIL::DeleteTempDirectory(const wchar_t* path, int removeSelf) {
    if (path == nullptr || path[0] == L'\0') {
        return -3;
    }
    std::string narrow;
    if (!WideToUtf8(path, narrow)) {
        return -3;
    }
    // A path made only of slashes, such as "///", is refused.
    if (narrow.find_first_not_of('/') == std::string::npos) {
        return -3;  // never the whole file system
    }
    // Trailing slashes are trimmed, so "/tmp/x//" becomes "/tmp/x".
    while (narrow.size() > 1 && narrow.back() == '/') {
        narrow.pop_back();
    }
    const fs::path dir(narrow);
    std::error_code ec;
    // is_directory follows links, so for a link to a directory the target's contents are emptied,
    // and removeSelf removes the link.
    if (!fs::is_directory(dir, ec)) {
        return 1;
    }
    // If canonical fails, ec is set, the root check is skipped and deletion still goes ahead.
    const fs::path resolved = fs::canonical(dir, ec);
    if (!ec && resolved == resolved.root_path()) {
        return -3;  // "/.." and the like
    }
    DeleteContents(dir);
    if (removeSelf != 0) {
        fs::remove(dir, ec);
    }
    return 1;
}
