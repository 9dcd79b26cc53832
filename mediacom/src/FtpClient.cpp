/*
 * Downloads one file from an FTP server with libcurl's multi interface, driven by the caller's own
 * calls rather than a thread. Open builds the URL, sets the transfer up and drives it until the
 * file's data connection opens or the transfer ends. Read then hands out the bytes OnData has
 * held, driving the transfer further only when none are left. The flags the two callbacks and
 * Drive set are what Open and Read decide from, and Open resets them for each file.
 */
#include "FtpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DebugSink.h"

namespace {

using namespace ftpclient;

// libcurl's global setup must not run from two threads at once, so it runs once per process
// however many clients are made.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ftp://server:port/<name>, each part of the name percent-encoded; a name
// from the root keeps its leading slash ("%2F"), since RETR gets it whole.
std::string UrlOf(const std::string& server, uint16_t port, const std::string& name) {
    std::string url = "ftp://" + server + ":" + std::to_string(port) + "/";
    size_t from = 0;
    if (!name.empty() && name[0] == '/') {
        url += "%2F";
        from = 1;
    }
    // Each part between slashes is escaped on its own so the slashes stay separators: "rec/a
    // b.avi" gives "rec/a%20b.avi".
    while (from <= name.size()) {
        const size_t slash = std::min(name.find('/', from), name.size());
        char* part = curl_easy_escape(nullptr, name.data() + from, static_cast<int>(slash - from));
        if (part != nullptr) {
            url += part;
            curl_free(part);
        }
        if (slash < name.size()) {
            url += '/';
        }
        from = slash + 1;
    }
    return url;
}

}  // namespace

CFtpClient::CFtpClient() { GlobalInit(); }

CFtpClient::~CFtpClient() { Close(); }

void CFtpClient::Close() {
    if (m_pEasy != nullptr) {
        // The easy handle leaves the multi handle before it is cleaned up, and the multi handle
        // goes last.
        if (m_pMulti != nullptr) {
            curl_multi_remove_handle(static_cast<CURLM*>(m_pMulti), static_cast<CURL*>(m_pEasy));
        }
        curl_easy_cleanup(static_cast<CURL*>(m_pEasy));
        m_pEasy = nullptr;
    }
    if (m_pMulti != nullptr) {
        curl_multi_cleanup(static_cast<CURLM*>(m_pMulti));
        m_pMulti = nullptr;
    }
}

size_t CFtpClient::OnData(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<CFtpClient*>(self);
    const size_t bytes = size * count;
    // Counted from m_nHeldFrom, since bytes before it are already handed out; returning the pause
    // value makes libcurl keep this block and hand it again once Read resumes the transfer, so
    // memory stays bounded by the reader's pace.
    if (client->m_Held.size() - client->m_nHeldFrom >= kMaxHeldBytes) {
        client->m_bPaused = true;
        return CURL_WRITEFUNC_PAUSE;  // handed again when the transfer goes on
    }
    // Once the reader has taken everything, the buffer starts over instead of growing with
    // consumed bytes.
    if (client->m_nHeldFrom > 0 && client->m_nHeldFrom == client->m_Held.size()) {
        client->m_Held.clear();
        client->m_nHeldFrom = 0;
    }
    client->m_Held.append(data, bytes);
    client->m_nReceived += bytes;
    client->m_bFileOpen = true;
    client->m_bWaiting = false;
    return bytes;
}

// The server's replies: 230 the login went through, 125/150 the file's data
// connection opens.
size_t CFtpClient::OnResponse(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<CFtpClient*>(self);
    const size_t bytes = size * count;
    // A space as fourth character marks the last line of a reply; lines inside a multi-line reply
    // carry a dash there and are passed over.
    if (bytes >= 4 && data[3] == ' ') {
        if (std::strncmp(data, "230", 3) == 0) {
            client->m_bLoggedIn = true;
        } else if (std::strncmp(data, "150", 3) == 0 || std::strncmp(data, "125", 3) == 0) {
            client->m_bLoggedIn = true;
            client->m_bFileOpen = true;
        }
    }
    return bytes;
}

uint32_t CFtpClient::Open(const std::string& fileUtf8, const std::string& user, const std::string& server,
                          uint16_t port, const std::string* password, bool passive) {
    Close();
    // libcurl keeps its own copies of the texts it is given.
    // The first kMaxUserChars characters, not cutting one in two.
    size_t end = 0;
    // Counts UTF-8 characters, taking the continuation bytes (10xxxxxx) with each lead byte: if
    // kMaxUserChars were 2, "éab" would be cut to "éa", three bytes.
    for (size_t chars = 0; end < user.size() && chars < kMaxUserChars; ++chars) {
        ++end;
        while (end < user.size() && (static_cast<unsigned char>(user[end]) & 0xC0) == 0x80) {
            ++end;
        }
    }
    const std::string userName = user.substr(0, end);
    const std::string url = UrlOf(server, port, fileUtf8);
    m_Held.clear();
    m_nHeldFrom = 0;
    m_bPaused = m_bLoggedIn = m_bFileOpen = m_bDone = m_bWaiting = false;
    m_nResult = CURLE_OK;

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    m_pEasy = easy;
    m_pMulti = multi;
    if (easy == nullptr || multi == nullptr) {
        Close();
        return kErrConnect;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CFtpClient::OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CFtpClient::OnResponse);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kOpenBoundMs));
    curl_easy_setopt(easy, CURLOPT_FTP_RESPONSE_TIMEOUT, static_cast<long>(kOpenBoundMs / 1000));
    // RETR with the whole name, as given, instead of a CWD for each folder.
    curl_easy_setopt(easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, 0L);
    if (!passive) {
        curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");  // the address of the control connection
    }
    if (!userName.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, userName.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, password != nullptr ? password->c_str() : "");
    }
    curl_multi_add_handle(multi, easy);

    const uint32_t start = platform::GetTickCount();
    // Waits twice the connect bound in all, driving in 50 ms steps, and stops at the first sign
    // the file's data has started (a 125/150 reply or data) or when the transfer ends.
    while (!m_bFileOpen && !m_bDone && platform::GetTickCount() - start < 2 * kOpenBoundMs) {
        Drive(50);
    }
    // A transfer that already finished without error counts as opened; whatever it received waits
    // in the buffer for Read.
    if (m_bFileOpen || (m_bDone && m_nResult == CURLE_OK)) {
        return 0;
    }
    const int error = m_bDone ? m_nResult : CURLE_OPERATION_TIMEDOUT;
    const bool loggedIn = m_bLoggedIn;
    Close();
    // Without a login reply the failure is put down to the connection or login; after one, to the
    // file itself.
    if (!loggedIn) {
        platform::DebugPrintfA("Connecte ftp server=%s:%d failed, userinfo=%s:%d, errorcode=%d.\n", server.c_str(),
                               port, userName.c_str(),
                               static_cast<int>(reinterpret_cast<intptr_t>(password)), error);
        return kErrConnect;
    }
    platform::DebugPrintfA("open ftp file failed,errorcode=%d.\n", error);
    return kErrOpenFile;
}

void CFtpClient::Drive(uint32_t waitMs) {
    auto* multi = static_cast<CURLM*>(m_pMulti);
    if (multi == nullptr || m_bDone) {
        return;
    }
    // Returns as soon as any new bytes arrive, so Read does not sit out the whole wait when data
    // is ready.
    const uint64_t before = m_nReceived;
    const uint32_t start = platform::GetTickCount();
    for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                m_bDone = true;
                m_nResult = msg->data.result;
            }
        }
        const uint32_t spent = platform::GetTickCount() - start;
        if (m_bDone || m_nReceived != before || spent >= waitMs) {
            return;
        }
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<uint32_t>(waitMs - spent, 50)), nullptr);
    }
}

CFtpClient::ReadResult CFtpClient::Read(uint8_t* destination, int32_t capacity, int32_t* length, uint32_t waitMs) {
    *length = 0;
    if (m_pEasy == nullptr) {
        return ReadResult::kFailed;
    }
    // The transfer is driven only when nothing is held, and a paused one is resumed first so the
    // block OnData refused comes in again.
    if (m_nHeldFrom == m_Held.size() && !m_bDone) {
        if (m_bPaused) {
            m_bPaused = false;
            curl_easy_pause(static_cast<CURL*>(m_pEasy), CURLPAUSE_CONT);
        }
        Drive(waitMs);
    }
    const size_t held = m_Held.size() - m_nHeldFrom;
    if (held > 0 && capacity > 0) {
        const size_t n = std::min(held, static_cast<size_t>(capacity));
        std::memcpy(destination, m_Held.data() + m_nHeldFrom, n);
        m_nHeldFrom += n;
        *length = static_cast<int32_t>(n);
        m_bWaiting = false;
        return ReadResult::kData;
    }
    // Bytes held before the end are handed out first; the end, or a failure, is reported only once
    // they are all taken.
    if (m_bDone) {
        if (m_nResult != CURLE_OK) {
            platform::DebugPrintfA("read the ftp file failed, errorcode=%d.\n", m_nResult);
            return ReadResult::kFailed;
        }
        return ReadResult::kEnd;
    }
    // Silence counts from the first read that found nothing: time the reader
    // spent elsewhere is not the server's.
    const uint32_t now = platform::GetTickCount();
    if (!m_bWaiting) {
        m_bWaiting = true;
        // Backdated by the wait just spent in Drive: a first empty read at tick 10000 with waitMs
        // 200 counts silence from 9800.
        m_nWaitingSince = now - waitMs;
    } else if (now - m_nWaitingSince >= kSilenceBoundMs) {
        platform::DebugPrintfA("the ftp server sent nothing for %u ms, the download is broken.\n",
                               now - m_nWaitingSince);
        return ReadResult::kFailed;
    }
    return ReadResult::kNothingYet;
}
