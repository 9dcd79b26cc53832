// Static socket, checksum, character-set and directory helpers of the framework.
#pragma once

#include "networklib/MyOS.h"
#include "networklib/MyTimeValue.h"

// Socket handles are MY_HANDLE values; MY_INVALID_HANDLE (-1) is the closed one.
class QLIX_UTIL {
public:
    // Sends all length bytes. With a time-out, each round first waits up to that
    // long for the socket to become writable (the send is tried after a time-out
    // too). Would-block and interrupted sends are retried every 20 ms for as long
    // as the connection lives. 0 when everything was sent (also for length 0),
    // -1 on a hard error (closed handle, reset or closed peer), -3 for null bytes
    // or a negative length. Never raises SIGPIPE.
    static int send_fix_data(MY_HANDLE handle, const char* data, int length, const CMyTimeValue* timeout = nullptr);

    // Receives exactly length bytes. With a time-out, each round first waits up
    // to that long for data; after a time-out the receive does not block.
    // 0 when all length bytes are in the buffer (also for length 0); -1 on an
    // orderly close before the end or a hard error; -5 when the socket has no
    // more data for now (would-block, or the wait timed out) before length bytes
    // came: the buffer then holds a partial message and must not be used;
    // -3 for a null buffer or a negative length.
    static int recv_fix_data(MY_HANDLE handle, char* buffer, int length, const CMyTimeValue* timeout = nullptr);

    // One receive of at most *length bytes. 0 with the count in *length (0 when
    // the receive would block or was interrupted); -1 on an orderly close
    // (*length unchanged) or an error (*length = 0); -3 for a null buffer or
    // length pointer, or *length <= 0.
    static int recv_data(MY_HANDLE handle, char* buffer, int* length);

    // Keep-alive on, first probe after idleMs of silence, then one probe every
    // intervalMs, ten probes. The system counts whole seconds: both times are
    // rounded up to a second. -1 for a closed handle, a time <= 0, or when the
    // system refuses; else 0.
    static int set_sock_keep_alive(MY_HANDLE handle, int idleMs, int intervalMs);
    // -1 unless 1024 <= size <= 1 048 576 and the handle is open; otherwise
    // asks for that receive buffer size and returns 0 whatever the system says.
    static int set_sock_recvbuf_size(MY_HANDLE handle, int size);
    // The same for the send buffer, 128 <= size <= 1 048 576.
    static int set_sock_sendbuf_size(MY_HANDLE handle, int size);

    // XOR of data[0 .. length-1]; 0 for null data or length <= 0.
    static unsigned char xor_sum(const unsigned char* data, int length);

    // Character-set conversions between UTF-8 and GBK (the Chinese code page;
    // GB2312 is its subset, so both names give the same conversion).
    //   src: the text, read up to its NUL, or at most srcLength bytes when
    //        srcLength >= 0 (-1: up to the NUL);
    //   dst, dstSize: the destination and its size in bytes; nothing is ever
    //        written at dst[dstSize] or beyond;
    //   outCount: when not null, the bytes written including the terminating
    //        NUL.
    // The result is always NUL-terminated. A character that the target cannot
    // hold and an invalid input sequence each become "?" (to GBK) or U+FFFD
    // (to UTF-8). Returns 0 when the whole text fit; -1 when it did not (dst
    // then holds the longest prefix of whole characters that fits, terminated)
    // or the converter cannot be had (dst[0] = 0); -3 for a null src or dst or
    // dstSize <= 0 (nothing written).
    static int utf8_to_gb2312(const char* src, int srcLength, char* dst, int dstSize, int* outCount);
    static int utf8_to_gbk(const char* src, int srcLength, char* dst, int dstSize, int* outCount);
    static int gb2312_to_utf8(const char* src, int srcLength, char* dst, int dstSize, int* outCount);
    static int gbk_to_utf8(const char* src, int srcLength, char* dst, int dstSize, int* outCount);

    // Deletes everything inside the directory, recursively, and the directory
    // itself when removeSelf is non-zero. Symbolic links are removed, never
    // followed. Failures on single entries are skipped. 1, also when the
    // directory does not exist; -3 for a null or empty path, the root
    // directory, or a path that is not valid Unicode (nothing deleted).
    static int DeleteTempDirectory(const wchar_t* path, int removeSelf);
};
