/*
 * A reader thread started in the constructor polls fd and a private stop pipe, splits the bytes at
 * line feeds and queues the lines under m_lock, while the owning thread drains them with Take and
 * checks Finished. The destructor writes one byte to the stop pipe and then joins, so no line is
 * queued after it returns.
 */
#include "LineSource.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Window.h"

CLineSource::CLineSource(int fd, platform::ThreadId wake) : m_fd(fd), m_wake(wake) {
    // If the pipe cannot be made, both ends stay -1, and the thread then ends only at the input's
    // end or a read error.
    if (pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        m_stopPipe[0] = m_stopPipe[1] = -1;
    }
    m_thread = std::thread([this] { Run(); });
}

CLineSource::~CLineSource() {
    if (m_stopPipe[1] >= 0) {
        const char stop = 1;
        [[maybe_unused]] const ssize_t n = write(m_stopPipe[1], &stop, 1);
    }
    m_thread.join();
    for (int fd : m_stopPipe) {
        if (fd >= 0) close(fd);
    }
}

std::optional<std::string> CLineSource::Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_lines.empty()) return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

bool CLineSource::Finished() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bEnded && m_lines.empty();
}

void CLineSource::Run() {
    std::string partial;
    char buffer[4096];
    for (;;) {
        // Waits for input or for the host to stop listening.
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        const int ready = poll(fds, m_stopPipe[0] >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A stop byte wins even when input is also ready; bytes not yet read stay in fd.
        if (ready < 0 || (fds[1].revents & POLLIN)) break;
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        // EAGAIN only retries the poll, so a non-blocking fd is also read correctly.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        partial.append(buffer, size_t(n));
        bool any = false;
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
            any = true;
        }
        // One wake per read, however many lines that read completed.
        if (any) platform::PostThreadMessage(m_wake, kWakeMessage, 0, 0);
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!partial.empty()) m_lines.push_back(partial);  // a last line without its line feed
        m_bEnded = true;
    }
    platform::PostThreadMessage(m_wake, kWakeMessage, 0, 0);
}
