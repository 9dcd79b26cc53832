// A first-in first-out store of frames on disk, for a stream that arrives
// faster than it is played. One thread appends (PutFrame), another reads
// (GetFrameInfo); the frame records stay in memory, header and payload go to
// temporary files "<tmp>/qlix/qlix.t<tick>.m<address>.NNN.tmp" that roll over
// after 0x8000000 bytes. The files exist only while the object lives.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "MediaDataHandler.h"
#include "common/CriticalSect.h"

class CBufferFile {
public:
    // A file takes frames until its byte count passes this; the frame that
    // passes it stays whole in that file.
    static constexpr int64_t kFileLimit = 0x8000000;
    static constexpr int32_t kInitialReadBuffer = 0x4000;

    struct Options {
        int64_t nFileLimit = kFileLimit;
        // Pauses of a read that finds the bytes not yet in the file: the short
        // one for the first 100 failures in a row, the long one after.
        uint32_t nShortPauseMs = 40;
        uint32_t nLongPauseMs = 500;
    };

    CBufferFile();
    explicit CBufferFile(const Options& options);
    virtual ~CBufferFile();
    CBufferFile(const CBufferFile&) = delete;
    CBufferFile& operator=(const CBufferFile&) = delete;

    // Creates the folder and the first file and opens it for both threads.
    // False when a file cannot be created or no read buffer is available.
    // A second call changes nothing and answers as the first did.
    bool Init();

    // Appends a frame: its header and payload (nHeadLen + nPayloadLen bytes
    // at pData) to the current file, its record to the list. False when the
    // frame is dropped (bad record, no file, short write).
    bool PutFrame(const MediaFrameRecord* frame);

    // Takes the next frame: true with *frame filled and its pData pointing
    // into a buffer of this object, valid until the next call. False when
    // nothing is buffered, or (after a pause) when its bytes cannot be read
    // yet; the frame then stays first.
    bool GetFrameInfo(MediaFrameRecord* frame);

    // Video frames of the earliest buffered second, or 0 while that second may
    // still grow (the newest video frame is less than 2 seconds after it) or
    // its end is not yet buffered. *time receives that second (0 for none).
    // ended: the stream has ended, nothing more will come, so the earliest
    // second is complete with what is buffered.
    int32_t CountHeadSecond(int64_t* time, bool ended = false);

    // The path of the current write file; empty before Init.
    std::string GetCurFileName();
    // Frames buffered and not yet read.
    int32_t GetFrameCount();

    // The roll-over test: true once a file holds more than limit bytes.
    static bool PastLimit(int64_t fileBytes, int64_t limit) { return fileBytes > limit; }

private:
    struct FileEntry {
        std::string name;
        int64_t nBytes = 0;
    };

    // Closes the write file and starts the next one. Caller holds m_cri.
    void OpenNextWriteFile();
    // Opens entry m_nReadIndex of the file list for reading. Caller holds m_cri.
    bool OpenReadFile();
    // Counts a read that found no bytes or too few, and pauses.
    void ReadFailed(int64_t readPos, int32_t bytesRead, int32_t frameBytes);

    Options m_opt;
    FILE* m_pWriteFile = nullptr;
    FILE* m_pReadFile = nullptr;
    uint8_t* m_pReadBuf = nullptr;
    int32_t m_nReadBufSize = 0;
    std::string m_prefix;
    std::vector<FileEntry> m_files;
    int32_t m_nWriteIndex = -1;
    int32_t m_nReadIndex = 0;
    int64_t m_nWritePos = 0;  // end of the last whole frame in the write file
    int64_t m_nReadPos = 0;   // start of the next frame in the read file
    std::deque<MediaFrameRecord> m_frames;
    int64_t m_nNewestVideoTime = 0;
    int32_t m_nReadFailures = 0;
    bool m_bReportShortRead = false;
    bool m_bInitDone = false;
    bool m_bInitResult = false;
    CCriticalSect m_cri;
};
