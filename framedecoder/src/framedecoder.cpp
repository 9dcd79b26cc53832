// The RDER_ entry points: the instance table and argument checks around
// CFFDecoder.
#include "framedecoder.h"

#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "FFDecoder.h"
#include "common/MapRoot.h"
#include "platform/DebugSink.h"

#define RDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct DecoderTable {
    CMapRoot map;
    std::mutex idsLock;
    std::set<int32_t> ids;  // every id handed out and not closed, for RDER_Uninit
};

// Calls hold the lock shared for their whole duration, so RDER_Uninit (which
// takes it exclusively) never deletes the table or an instance under a caller.
std::shared_mutex g_tableLock;
DecoderTable* g_table = nullptr;

// FFmpeg writes nothing anywhere: every line is formatted and dropped.
void SwallowLog(void* avcl, int level, const char* fmt, va_list vl) {
    char line[1024];
    thread_local int printPrefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &printPrefix);
}

std::once_flag g_logOnce;

}  // namespace

RDER_EXPORT int32_t RDER_Init(void) {
    std::unique_lock lock(g_tableLock);
    if (g_table != nullptr) {
        return RDER_OK;
    }
    g_table = new (std::nothrow) DecoderTable;
    return g_table != nullptr ? RDER_OK : RDER_E_NOMEM;
}

RDER_EXPORT int32_t RDER_Uninit(void) {
    std::unique_lock lock(g_tableLock);
    if (g_table == nullptr) {
        return RDER_E_NOT_INIT;
    }
    // No call is running (the lock is ours), so every instance is free to go.
    for (int32_t id : g_table->ids) {
        void* object = nullptr;
        if (g_table->map.GetItem(id, &object) == 0) {
            g_table->map.ReleaseItem(id);
            if (g_table->map.RemoveItem(id) == 0) {
                delete static_cast<CFFDecoder*>(object);
            }
        }
    }
    delete g_table;
    g_table = nullptr;
    return RDER_OK;
}

RDER_EXPORT int32_t RDER_CreateDecoder(void) {
    std::shared_lock lock(g_tableLock);
    if (g_table == nullptr) {
        platform::OutputDebugStringW(L"decoder module has not initialized.\n");
        return -1;
    }
    auto* decoder = new (std::nothrow) CFFDecoder;
    if (decoder == nullptr) {
        platform::OutputDebugStringW(L"decoder module malloc ffdecoder instance failed.\n");
        return -1;
    }
    std::call_once(g_logOnce, [] { av_log_set_callback(SwallowLog); });
    // An instance whose codec cannot be set up is kept; it refuses every frame.
    decoder->Open();
    try {
        std::lock_guard idsLock(g_table->idsLock);
        const int32_t id = g_table->map.AddItem(decoder);
        if (id == -1) {
            throw -1;
        }
        g_table->ids.insert(id);
        return id;
    } catch (...) {
        platform::OutputDebugStringW(L"decoder module insert ffdecoder instance into table failed.\n");
        delete decoder;
        return -1;
    }
}

RDER_EXPORT int32_t RDER_CloseDecoder(int32_t id) {
    std::shared_lock lock(g_tableLock);
    if (g_table == nullptr) {
        return RDER_E_NOT_INIT;
    }
    void* object = nullptr;
    const uint32_t found = g_table->map.GetItem(id, &object);
    if (found != 0) {
        return static_cast<int32_t>(found);
    }
    g_table->map.ReleaseItem(id);
    // Freed only once it is out of the table: an id still in use by another
    // thread stays registered and whole.
    std::lock_guard idsLock(g_table->idsLock);
    const uint32_t removed = g_table->map.RemoveItem(id);
    if (removed == 0) {
        g_table->ids.erase(id);
        delete static_cast<CFFDecoder*>(object);
    }
    return static_cast<int32_t>(removed);
}

RDER_EXPORT int32_t RDER_DecodAPicEx(int32_t id, const uint8_t* data, int32_t len, uint8_t* out, int32_t outSize,
                                     int32_t* width, int32_t* height, int32_t format) {
    std::shared_lock lock(g_tableLock);
    if (g_table == nullptr) {
        return RDER_E_NOT_INIT;
    }
    if (data == nullptr || len <= 0 || out == nullptr || outSize <= 0 || width == nullptr || height == nullptr) {
        return RDER_E_PARAM;
    }
    void* object = nullptr;
    const uint32_t found = g_table->map.GetItem(id, &object);
    if (found != 0) {
        return static_cast<int32_t>(found);
    }
    int32_t rc = RDER_E_PARAM;
    if (object != nullptr) {
        if (format != RDER_FMT_YUV420P && format != RDER_FMT_RGB565) {
            rc = RDER_E_FORMAT;
        } else {
            try {
                rc = static_cast<CFFDecoder*>(object)->Decode(data, len, out, outSize, width, height, format);
            } catch (...) {
                rc = RDER_E_DECODE;
            }
        }
    }
    g_table->map.ReleaseItem(id);
    return rc;
}

RDER_EXPORT int32_t RDER_DecodAPic(int32_t id, const uint8_t* data, int32_t len, uint8_t* out, int32_t* width,
                                   int32_t* height, int32_t format) {
    return RDER_DecodAPicEx(id, data, len, out, RDER_DEFAULT_OUT_SIZE, width, height, format);
}
