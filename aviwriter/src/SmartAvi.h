// One AVI file being written: its temporary file, the counters of its header,
// the index kept in blocks of 32 entries, and the PCM converter of its audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MediaFrameRecord;

class CSmartAvi {
public:
    // Creates the folders and NAME.avi.tmp and writes the creation header;
    // null on failure (nothing is left behind).
    static CSmartAvi* Create(const char* path);
    virtual ~CSmartAvi();
    CSmartAvi(const CSmartAvi&) = delete;
    CSmartAvi& operator=(const CSmartAvi&) = delete;

    // One frame record: 0 or an AVI_E_ code (nothing written then).
    uint32_t InputStream(const MediaFrameRecord& frame);
    // Finishes, renames or deletes the file; call once, then delete the object.
    uint32_t End();

    static constexpr uint32_t kHeaderBytes = 326;
    static constexpr uint32_t kMoviFourccOffset = 322;
    static constexpr uint32_t kIndexBlockEntries = 32;
    static constexpr uint32_t kIndexEntryBytes = 16;
    // What the picture decoder may fill when it reads the first key frame.
    static constexpr int32_t kPictureBufferBytes = 5346000;

private:
    struct CIndexBlock;

    CSmartAvi(int fd, void* converter, std::string path, std::string finalPath);

    // The 326 header bytes for the current state (final values once ended).
    void BuildHeader(uint8_t* out, bool final, uint64_t fileBytes) const;
    bool FindPictureSize(const uint8_t* data, int32_t size, int32_t* width, int32_t* height) const;
    uint32_t WriteChunk(const char* id, const uint8_t* data, uint32_t size, uint32_t flags);
    uint32_t VideoScale() const;
    void ReportWriteError(int error);
    void Close();

    int m_fd;
    void* m_converter;
    std::string m_path;       // NAME.avi.tmp, resolved
    std::string m_finalPath;  // NAME.avi
    uint64_t m_pos = kHeaderBytes;

    int32_t m_width = 0;
    int32_t m_height = 0;
    uint32_t m_videoFrames = 0;
    uint32_t m_largestVideo = 0;  // + 1, as the header stores it
    uint32_t m_largestAudio = 0;  // + 1
    uint64_t m_firstStamp = 0;
    uint64_t m_lastStamp = 0;

    uint32_t m_indexEntries = 0;
    CIndexBlock* m_firstBlock = nullptr;
    CIndexBlock* m_lastBlock = nullptr;
    bool m_writeErrorReported = false;
};
