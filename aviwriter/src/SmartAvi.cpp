/*
 * Writes one AVI file holding an H.264 video stream and an 8 kHz mono 16-bit PCM audio stream,
 * through a temporary NAME.avi.tmp that End renames. Create opens the temporary file exclusively
 * and writes a 326-byte header with zero counts. InputStream then appends each accepted frame as a
 * 00dc or 01wb chunk at m_pos through WriteChunk, which also records a 16-byte index entry in a
 * linked list of blocks. End writes the idx1 chunk from those blocks, truncates the file, rewrites
 * the header with the final counts and sizes, and renames it. The header is written last, so a
 * file left unfinished still carries the creation header with zero sizes.
 */
#include "SmartAvi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include "H264Sps.h"
#include "MediaDataHandler.h"
#include "aviwriter.h"
#include "blockpool.h"
#include "debugscreen.h"
#include "framedecoder.h"
#include "pcmconvert.h"
#include "platform/Drives.h"
#include "platform/FileOps.h"

namespace {

constexpr const char* kOrigin = "SmartAvi";
// Used in the creation header and whenever VideoScale finds no usable span; with the rate of 1 000
// 000 it gives 25 frames per second.
constexpr uint32_t kInitialScale = 40000;  // 25 frames per second
// The AVI index key-frame flag, set only on chunks from records of frame type 0.
constexpr uint32_t kKeyFrameFlag = 0x10;
// The RIFF size field (file size - 8) is 32 bits.
constexpr uint64_t kMaxFileBytes = 0xFFFFFFFFull + 8;

// Stores v little-endian, the byte order of every AVI size and field; only the low 16 bits of v
// are kept.
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// Copies exactly four bytes, so id must point at no fewer than four characters (a FOURCC).
void PutId(uint8_t* p, const char* id) { std::memcpy(p, id, 4); }

void DebugLine(const std::string& text) { dbgsm_outmsgA(text.c_str()); }

// Writes the pieces at the offset, all of them or fail (errno set).
bool WriteAllAt(int fd, iovec* pieces, int count, uint64_t offset) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += pieces[i].iov_len;
    }
    // One pwritev call does the common case; its return is compared with the summed lengths
    // because a short count is not an error.
    const ssize_t n = pwritev(fd, pieces, count, off_t(offset));
    if (n >= 0 && size_t(n) == total) {
        return true;
    }
    // Short or interrupted: go on piece by piece from where it stopped.
    size_t done = n > 0 ? size_t(n) : 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t* base = static_cast<const uint8_t*>(pieces[i].iov_base);
        size_t len = pieces[i].iov_len;
        // Skips the pieces the first call wrote in full and moves offset past them; e.g. with
        // pieces of 8, 1000 and 1 bytes and n = 500, the first is skipped and the second resumes
        // 492 bytes in.
        if (done >= len) {
            done -= len;
            offset += len;
            continue;
        }
        base += done;
        offset += done;
        len -= done;
        done = 0;
        while (len > 0) {
            const ssize_t w = pwrite(fd, base, len, off_t(offset));
            // EINTR is retried; any other error returns false with errno left as pwrite set it.
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                // Retrying a zero-byte write would loop forever, so it is reported as a full
                // device.
                if (w == 0) {
                    errno = ENOSPC;
                }
                return false;
            }
            base += w;
            offset += uint64_t(w);
            len -= size_t(w);
        }
    }
    return true;
}

// "x" -> "x.avi", "x.mp4" -> "x.mp4.avi", "x.AVI" stays.
std::string FinalName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash + 1);
    const size_t dot = name.find('.');
    if (dot == std::string::npos || strcasecmp(name.c_str() + dot, ".avi") != 0) {
        return path + ".avi";
    }
    return path;
}

}  // namespace

// Up to 32 ready-made 16-byte idx1 entries (id, flags, offset, size). count says how many are
// filled, and next links the blocks in file order, so End can write each block's entries as they
// stand.
struct CSmartAvi::CIndexBlock {
    uint8_t entries[kIndexBlockEntries][kIndexEntryBytes];
    uint32_t count;
    CIndexBlock* next;
};

// Refuses null, empty and any path without a slash or backslash, so a bare name such as "x" or
// "x.avi" gets no file.
CSmartAvi* CSmartAvi::Create(const char* path) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    const std::string given(path);
    if (given.find_first_of("/\\") == std::string::npos) {
        return nullptr;
    }
    const std::string resolved = platform::ResolvePath(given);
    if (resolved.empty()) {
        return nullptr;  // a drive letter without a directory
    }
    // The resolved path must end in a file name; its folders are created first when it has any.
    const size_t slash = resolved.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == resolved.size()) {
        return nullptr;  // no file name
    }
    if (slash > 0 && !platform::CreateDirectories(resolved.substr(0, slash))) {
        return nullptr;
    }
    // The temporary name is the final name plus ".tmp", so "x.mp4" is written as "x.mp4.avi.tmp"
    // and End renames it to "x.mp4.avi".
    const std::string finalPath = FinalName(resolved);
    const std::string tmpPath = finalPath + ".tmp";
    // O_EXCL: a file of that name, maybe a recording left by a crash, stays as it is.
    const int fd = open(tmpPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            DebugLine("the avi temporary file exists already and is not overwritten: " + tmpPath + "\n");
        }
        return nullptr;
    }
    // The converter is made first; if it or the object cannot be made, the descriptor is closed
    // and the new empty file unlinked.
    void* converter = au2p_Create();
    CSmartAvi* avi = converter != nullptr ? new (std::nothrow) CSmartAvi(fd, converter, tmpPath, finalPath) : nullptr;
    if (avi == nullptr) {
        au2p_End(converter);
        close(fd);
        unlink(tmpPath.c_str());
        return nullptr;
    }
    // The creation header has zero counts and sizes. If it cannot be written, deleting the object
    // closes the descriptor and ends the converter, and only then is the file unlinked.
    uint8_t header[kHeaderBytes];
    avi->BuildHeader(header, false, 0);
    iovec piece{header, sizeof header};
    if (!WriteAllAt(fd, &piece, 1, 0)) {
        delete avi;
        unlink(tmpPath.c_str());
        return nullptr;
    }
    return avi;
}

CSmartAvi::CSmartAvi(int fd, void* converter, std::string path, std::string finalPath)
    : m_fd(fd), m_converter(converter), m_path(std::move(path)), m_finalPath(std::move(finalPath)) {}

// Close does nothing after End, which has already closed the descriptor. The index blocks go back
// to the block pool one by one, with next read before each block is freed.
CSmartAvi::~CSmartAvi() {
    Close();
    au2p_End(m_converter);
    for (CIndexBlock* block = m_firstBlock; block != nullptr;) {
        CIndexBlock* next = block->next;
        BKP_DeleteMem(block, kOrigin, "CSmartAvi::~CSmartAvi", __LINE__);
        block = next;
    }
}

void CSmartAvi::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// Fills the fixed 326-byte layout in place: RIFF, the hdrl list (avih, a video strl, an audio
// strl) and the opening of the movi list, whose chunks start at offset 326. The list sizes are
// constants because every chunk in hdrl has a fixed length; e.g. hdrl runs from 20 to 314, which
// gives 294. With final false the RIFF and movi sizes are 0 and the scale is the initial one,
// which is the header Create writes.
void CSmartAvi::BuildHeader(uint8_t* h, bool final, uint64_t fileBytes) const {
    std::memset(h, 0, kHeaderBytes);
    const uint32_t scale = final ? VideoScale() : kInitialScale;
    PutId(h + 0, "RIFF");
    PutLe32(h + 4, final ? uint32_t(fileBytes - 8) : 0);
    PutId(h + 8, "AVI ");
    PutId(h + 12, "LIST");
    PutLe32(h + 16, 294);
    PutId(h + 20, "hdrl");

    PutId(h + 24, "avih");
    PutLe32(h + 28, 56);
    PutLe32(h + 32, scale);  // microseconds per frame
    PutLe32(h + 44, 0x10);   // has index
    PutLe32(h + 48, m_videoFrames);
    PutLe32(h + 56, 2);
    // The suggested buffer size: the largest video chunk + 1, as m_largestVideo keeps it.
    PutLe32(h + 60, m_largestVideo);
    PutLe32(h + 64, uint32_t(m_width));
    PutLe32(h + 68, uint32_t(m_height));

    PutId(h + 88, "LIST");
    PutLe32(h + 92, 116);
    PutId(h + 96, "strl");
    PutId(h + 100, "strh");
    PutLe32(h + 104, 56);
    PutId(h + 108, "vids");
    PutId(h + 112, "H264");
    // Rate over scale gives frames per second: 1 000 000 / 40 000 = 25.
    PutLe32(h + 128, scale);
    PutLe32(h + 132, 1000000);
    PutLe32(h + 140, m_videoFrames);
    PutLe32(h + 144, m_largestVideo);
    PutLe32(h + 148, 0xFFFFFFFFu);  // quality -1
    PutLe16(h + 160, uint32_t(m_width));
    PutLe16(h + 162, uint32_t(m_height));
    PutId(h + 164, "strf");
    PutLe32(h + 168, 40);
    PutLe32(h + 172, 40);
    PutLe32(h + 176, uint32_t(m_width));
    PutLe32(h + 180, uint32_t(m_height));
    PutLe16(h + 184, 1);   // planes
    PutLe16(h + 186, 24);  // bits per pixel
    PutId(h + 188, "H264");

    PutId(h + 212, "LIST");
    PutLe32(h + 216, 94);
    PutId(h + 220, "strl");
    PutId(h + 224, "strh");
    PutLe32(h + 228, 56);
    PutId(h + 232, "auds");
    PutLe32(h + 252, 125);  // 1 000 000 / 8000
    PutLe32(h + 256, 1000000);
    PutLe32(h + 268, m_largestAudio);
    PutLe32(h + 272, 0xFFFFFFFFu);
    PutId(h + 288, "strf");
    PutLe32(h + 292, 18);
    PutLe16(h + 296, 1);  // PCM
    PutLe16(h + 298, 1);  // mono
    PutLe32(h + 300, 8000);
    PutLe32(h + 304, 16000);
    PutLe16(h + 308, 2);
    PutLe16(h + 310, 16);
    PutLe16(h + 312, 18);

    PutId(h + 314, "LIST");
    // The movi size counts the "movi" FOURCC at 322 and every chunk up to m_pos; e.g. one
    // 1000-byte chunk makes m_pos 1334 and the size 1012.
    PutLe32(h + 318, final ? uint32_t(m_pos - kMoviFourccOffset) : 0);
    PutId(h + 322, "movi");
}

// The average time between video frames in microseconds, from the first and
// last time stamps (milliseconds). Time stamps that give none (one frame, all
// equal, running backwards) keep the initial 40 000: a scale of 0 would leave
// players dividing by zero.
uint32_t CSmartAvi::VideoScale() const {
    if (m_videoFrames == 0 || m_lastStamp <= m_firstStamp) {
        return kInitialScale;
    }
    // E.g. stamps from 1000 to 10 960 over 250 frames give 9960 x 1000 / 250 = 39 840
    // microseconds.
    const uint64_t span = m_lastStamp - m_firstStamp;
    // The product span x 1000 must fit in 64 bits; a larger span keeps the initial scale.
    if (span > UINT64_MAX / 1000) {
        return kInitialScale;
    }
    const uint64_t scale = span * 1000 / m_videoFrames;
    return scale == 0 || scale > UINT32_MAX ? kInitialScale : uint32_t(scale);
}

// Tries a real decode into a temporary pool buffer first, then falls back to the parameter set;
// the decoder and the buffer are released on every path. Sizes outside 1..65535 are refused
// because the strh frame rectangle holds them as 16-bit values.
bool CSmartAvi::FindPictureSize(const uint8_t* data, int32_t size, int32_t* width, int32_t* height) const {
    int32_t w = 0;
    int32_t h = 0;
    bool found = false;
    const int32_t id = RDER_CreateDecoder();
    if (id != -1) {
        auto* picture = static_cast<uint8_t*>(
            BKP_CreateMem(kPictureBufferBytes, kOrigin, "CSmartAvi::FindPictureSize", __LINE__, 0));
        if (picture != nullptr) {
            found = RDER_DecodAPicEx(id, data, size, picture, kPictureBufferBytes, &w, &h, RDER_FMT_YUV420P) ==
                    RDER_OK;
            BKP_DeleteMem(picture, kOrigin, "CSmartAvi::FindPictureSize", __LINE__);
        }
        RDER_CloseDecoder(id);
    }
    // A stream with B-frames gives no picture for its first unit, and a
    // picture may be larger than the buffer; its parameter set still tells.
    if (!found) {
        found = ReadH264PictureSize(data, size_t(size), &w, &h);
    }
    if (!found || w <= 0 || h <= 0 || w > 0xFFFF || h > 0xFFFF) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

// Only the first write failure of a file is logged, so a full disk does not print one line per
// dropped frame.
void CSmartAvi::ReportWriteError(int error) {
    if (!m_writeErrorReported) {
        m_writeErrorReported = true;
        DebugLine("avi file write failed (" + std::string(std::strerror(error)) + "), frames are dropped: " + m_path +
                  "\n");
    }
}

// Appends one chunk at m_pos and records its index entry. It returns 0, or an error code with
// m_pos, the counters and the index entries unchanged.
uint32_t CSmartAvi::WriteChunk(const char* id, const uint8_t* data, uint32_t size, uint32_t flags) {
    const uint32_t pad = size & 1;
    // Odd data gets one zero pad byte so that the next chunk starts on an even offset; e.g. 999
    // bytes take 8 + 999 + 1 = 1008 bytes.
    const uint64_t chunkBytes = 8ull + size + pad;
    // The index (its header and one more entry) must still fit behind the data.
    const uint64_t finalBytes = m_pos + chunkBytes + 8 + uint64_t(m_indexEntries + 1) * kIndexEntryBytes;
    // Checking the finished size here means End can always add the idx1 chunk without going past
    // the 32-bit RIFF size.
    if (finalBytes > kMaxFileBytes) {
        return AVI_E_FULL;
    }
    // A new block is taken before the data is written, so recording the entry after a successful
    // write cannot fail. A block left empty by a failed write is filled by the next chunk.
    if (m_lastBlock == nullptr || m_lastBlock->count == kIndexBlockEntries) {
        auto* block = static_cast<CIndexBlock*>(
            BKP_CreateMem(int32_t(sizeof(CIndexBlock)), kOrigin, "CSmartAvi::WriteChunk", __LINE__, 0));
        if (block == nullptr) {
            return 0x80050001u;
        }
        block->count = 0;
        block->next = nullptr;
        (m_lastBlock != nullptr ? m_lastBlock->next : m_firstBlock) = block;
        m_lastBlock = block;
    }

    uint8_t head[8];
    PutId(head, id);
    PutLe32(head + 4, size);
    static const uint8_t kZero = 0;
    // Head, data and pad go out in one positioned write, and the pad piece is counted only when
    // the size is odd. The const_cast is there only because iovec has no const pointer.
    iovec pieces[3] = {{head, sizeof head}, {const_cast<uint8_t*>(data), size}, {const_cast<uint8_t*>(&kZero), pad}};
    if (!WriteAllAt(m_fd, pieces, pad != 0 ? 3 : 2, m_pos)) {
        // The position stays: the next chunk (or the index) overwrites what
        // got through, and the end cuts off anything beyond.
        ReportWriteError(errno);
        return AVI_E_WRITE;
    }

    uint8_t* entry = m_lastBlock->entries[m_lastBlock->count++];
    PutId(entry, id);
    PutLe32(entry + 4, flags);
    // Offsets are absolute file offsets of the chunk id, and the size leaves out the pad byte.
    PutLe32(entry + 8, uint32_t(m_pos));
    PutLe32(entry + 12, size);
    ++m_indexEntries;
    m_pos += chunkBytes;
    return 0;
}

// Frame types 0 to 3 are taken: 0 is a key frame, 1 and 2 are other video frames and 3 is audio.
// The record is checked before any byte behind pData is read, and nothing is taken until a type 0
// record has been written as the first video frame.
uint32_t CSmartAvi::InputStream(const MediaFrameRecord& frame) {
    if (frame.nFrameType > 3) {
        return AVI_E_TYPE;
    }
    if (frame.pData == nullptr || frame.nPayloadLen <= 0 || frame.nPayloadLen > AVI_MAX_FRAME_BYTES) {
        return AVI_E_FRAME;
    }
    if (m_videoFrames == 0 && frame.nFrameType != 0) {
        return AVI_E_WAIT_KEY;
    }
    // The payload starts after the device header of nHeadLen bytes, and only nPayloadLen bytes of
    // it are used.
    const uint8_t* data = frame.pData + frame.nHeadLen;
    const int32_t size = frame.nPayloadLen;

    if (frame.nFrameType == 3) {
        int length = size;
        // length goes in as the coded size and comes back as the size of the PCM the converter
        // returns.
        const unsigned char* pcm = au2p_InputStream(m_converter, data, &length, frame.nCodec);
        if (pcm == nullptr || length <= 0) {
            return AVI_E_CONVERT;
        }
        const uint32_t code = WriteChunk("01wb", pcm, uint32_t(length), 0);
        if (code == 0) {
            // Kept as size + 1, the form the header's suggested buffer field takes.
            m_largestAudio = std::max(m_largestAudio, uint32_t(length) + 1);
        }
        return code;
    }

    int32_t width = m_width;
    int32_t height = m_height;
    // The picture size is looked up only for the first video frame; later frames keep it.
    if (m_videoFrames == 0 && !FindPictureSize(data, size, &width, &height)) {
        return AVI_E_PICTURE;
    }
    const uint32_t code = WriteChunk("00dc", data, uint32_t(size), frame.nFrameType == 0 ? kKeyFrameFlag : 0);
    if (code != 0) {
        return code;
    }
    // The size and counters change only after the chunk is written, so a failed first write leaves
    // the writer still waiting for a key frame.
    m_width = width;
    m_height = height;
    ++m_videoFrames;
    m_largestVideo = std::max(m_largestVideo, uint32_t(size) + 1);
    m_lastStamp = frame.nTimeStamp;
    // A stamp of 0 does not set the first stamp, so the span starts at the first non-zero stamp;
    // e.g. stamps 0, 40, ..., 1160 start it at 40.
    if (m_firstStamp == 0) {
        m_firstStamp = frame.nTimeStamp;
    }
    return 0;
}

// With no video the temporary file is removed and AVI_E_NO_VIDEO is returned. Otherwise the index,
// the truncation and the final header are written in that order, and the file is renamed only when
// all of them succeeded and close reported no error.
uint32_t CSmartAvi::End() {
    if (m_videoFrames == 0) {
        Close();
        unlink(m_path.c_str());
        DebugLine("There is no frame in the avi file, so it's deleted.\n");
        DebugLine(m_path + "\n");
        return AVI_E_NO_VIDEO;
    }

    const uint64_t indexBytes = uint64_t(m_indexEntries) * kIndexEntryBytes;
    // The finished file is the chunks up to m_pos, the 8-byte idx1 head and 16 bytes per entry.
    const uint64_t fileBytes = m_pos + 8 + indexBytes;
    uint8_t indexHead[8];
    PutId(indexHead, "idx1");
    PutLe32(indexHead + 4, uint32_t(indexBytes));
    iovec piece{indexHead, sizeof indexHead};
    bool written = WriteAllAt(m_fd, &piece, 1, m_pos);
    uint64_t at = m_pos + 8;
    for (CIndexBlock* block = m_firstBlock; written && block != nullptr; block = block->next) {
        piece = {block->entries, size_t(block->count) * kIndexEntryBytes};
        written = WriteAllAt(m_fd, &piece, 1, at);
        at += piece.iov_len;
    }
    // Cut off what a failed chunk write may have left beyond the index.
    written = written && ftruncate(m_fd, off_t(fileBytes)) == 0;
    if (written) {
        uint8_t header[kHeaderBytes];
        // The final header goes last, so if any earlier step fails the file keeps its creation
        // header.
        BuildHeader(header, true, fileBytes);
        piece = {header, sizeof header};
        written = WriteAllAt(m_fd, &piece, 1, 0);
    }
    // errno is saved before close, which may change it; when every write succeeded, the error
    // reported is close's own.
    const int writeError = errno;
    const bool closed = close(m_fd) == 0;
    m_fd = -1;
    if (!written || !closed) {
        DebugLine("the avi file cannot be finished (" + std::string(std::strerror(written ? errno : writeError)) +
                  "), it stays as " + m_path + "\n");
        return AVI_E_WRITE;
    }

    // The rename never replaces an existing file. If the name is taken or the rename fails, the
    // finished file stays under its temporary name and End still returns 0.
    switch (platform::RenameNoReplace(m_path, m_finalPath)) {
        case platform::RenameResult::kDone:
            break;
        case platform::RenameResult::kTargetExists:
            DebugLine(
                "the avi file name maybe exist already, so the new download cannot change the template file to a "
                "normal file.\n");
            break;
        case platform::RenameResult::kFailed:
            DebugLine("the avi file cannot be renamed (" + std::string(std::strerror(errno)) + "), it stays as " +
                      m_path + "\n");
            break;
    }
    return 0;
}
