// Feeds arbitrary bytes, in pieces of fuzzed sizes, through a command session's
// receive buffer: extraction of packets, resynchronisation, growth and
// compaction, then hands every queued packet to the decoding of messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mediacom/MediaClient.h"
#include "networklib/MyMessageQueue.h"

namespace {

class NullCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        // Texts handed out are NUL-terminated and as long as they say.
        if (info->pText == nullptr || std::strlen(info->pText) != static_cast<size_t>(info->nTextLen)) {
            std::abort();
        }
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0; }
};

void Check(const CMediaClient& c) {
    if (c.GetReadOffset() < 0 || c.GetReadOffset() > c.GetWriteOffset() ||
        c.GetWriteOffset() > c.GetBufferCapacity()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CMyMessageQueue* queue = [] {
        auto* q = new CMyMessageQueue();
        q->Open(64 * 1024 * 1024);
        return q;
    }();
    static NullCallback callback;
    CMediaClient client;
    if (client.Init(nullptr, queue, nullptr, 0) != 0) {
        return 0;
    }
    client.SetCallback(&callback);
    size_t pos = 0;
    while (pos < size) {
        // One byte picks the size of the next piece, like reads of varying size.
        size_t piece = 1 + (static_cast<size_t>(data[pos]) * 97) % 4096;
        ++pos;
        if (piece > size - pos) {
            piece = size - pos;
        }
        const int room = client.GetBufferCapacity() - client.GetWriteOffset();
        if (piece > static_cast<size_t>(room)) {
            piece = static_cast<size_t>(room);
        }
        if (piece > 0 && !client.AppendReceived(data + pos, static_cast<int32_t>(piece))) {
            std::abort();
        }
        pos += piece;
        client.ProcessReceived();
        Check(client);
        while (queue->MessageCount() > 0) {
            CMyMessageBlock* b = nullptr;
            if (queue->DequeueHead(b) < 0) {
                break;
            }
            CMediaClient::DispatchQueuedPacket(b);
        }
        if (piece == 0 && room > 0) {
            break;
        }
        if (room <= 0) {
            // A full buffer with nothing extractable cannot happen.
            std::abort();
        }
    }
    if (client.GetPendingCount() != 0) {
        std::abort();
    }
    return 0;
}
