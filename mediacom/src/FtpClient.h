// One file read from an FTP server, a piece at a time, over libcurl. The
// transfer runs only while a piece is asked for: the file is read as fast as
// its frames are handled, and no thread of its own runs in between.
#pragma once

#include <cstdint>
#include <string>

namespace ftpclient {

constexpr uint32_t kErrConnect = 0x80010003;  // no server, or the login was refused
constexpr uint32_t kErrOpenFile = 0x80020005;  // the file cannot be read
// Connecting and logging in, and then the server's answer to the file's
// RETR, each within this bound.
constexpr uint32_t kOpenBoundMs = 15000;
// A transfer whose server sends nothing for this long while a piece is
// waited for is broken: longer than a recorder's pause to find a file on a
// slow disk, short enough for the download to be restarted soon.
constexpr uint32_t kSilenceBoundMs = 15000;
// Received but not yet asked for; the transfer pauses beyond it.
constexpr size_t kMaxHeldBytes = 512 * 1024;
constexpr size_t kMaxUserChars = 127;

}  // namespace ftpclient

class CFtpClient {
public:
    enum class ReadResult {
        kData,        // bytes were read
        kNothingYet,  // nothing came within the wait; ask again
        kEnd,         // the whole file was read
        kFailed,      // the transfer broke or the server stayed silent
    };

    CFtpClient();
    virtual ~CFtpClient();
    CFtpClient(const CFtpClient&) = delete;
    CFtpClient& operator=(const CFtpClient&) = delete;

    // Connects, logs in (anonymously when the user is empty; a null password
    // is none) and starts reading the file (its UTF-8 name). 0,
    // ftpclient::kErrConnect or ftpclient::kErrOpenFile.
    uint32_t Open(const std::string& fileUtf8, const std::string& user, const std::string& server, uint16_t port,
                  const std::string* password, bool passive);
    // Up to capacity bytes, waiting at most waitMs for some to come.
    ReadResult Read(uint8_t* destination, int32_t capacity, int32_t* length, uint32_t waitMs);

private:
    static size_t OnData(char* data, size_t size, size_t count, void* self);
    static size_t OnResponse(char* data, size_t size, size_t count, void* self);
    // Runs the transfer until something came, it ended, or waitMs passed.
    void Drive(uint32_t waitMs);
    void Close();

    void* m_pMulti = nullptr;  // CURLM*
    void* m_pEasy = nullptr;   // CURL*

    std::string m_Held;  // received, from m_nHeldFrom on
    size_t m_nHeldFrom = 0;
    uint64_t m_nReceived = 0;
    bool m_bPaused = false;
    bool m_bLoggedIn = false;
    bool m_bFileOpen = false;
    bool m_bDone = false;
    int m_nResult = 0;  // CURLcode once done
    bool m_bWaiting = false;  // a read found nothing; no byte came since
    uint32_t m_nWaitingSince = 0;
};
