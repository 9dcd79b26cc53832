// Decoding of received media messages: the input is taken once as the plain
// text a server enciphered (through the whole receive and event path of a
// command session) and once as an enciphered payload of its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mediacom/MediaClient.h"
#include "mediacom/MediaCmdHead.h"
#include "networklib/MyMessageQueue.h"

namespace {

class CheckingCallback : public CCallbackInterface {
public:
    uint32_t Event(videosdk_cmd_info* info) override {
        if (info->pText == nullptr || info->nTextLen <= 0 ||
            std::strlen(info->pText) != static_cast<size_t>(info->nTextLen) ||
            info->pText[info->nTextLen - 1] != '\n') {
            std::abort();
        }
        return 0;
    }
    uint32_t Operation2(int32_t) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    static CheckingCallback callback;
    static CMediaClient* client = [] {
        auto* c = new CMediaClient();
        c->SetCallback(&callback);
        return c;
    }();

    // As plain text sent by a server.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<uint8_t> packet(static_cast<size_t>(16 + MediaPaddedLength(static_cast<int>(size))));
    if (MediaFramePacket(text, 6, packet.data(), static_cast<int>(packet.size())) < 0) {
        std::abort();
    }
    const MediaCmdHead head = MediaParseHead(packet.data());
    CMediaClient::HandleMessage(client, packet.data() + 16, head.type, head.length);

    // As an enciphered payload.
    Json::Value root;
    std::string decoded;
    if (MediaDecodeMessage(data, static_cast<int>(size), root, decoded) == 0) {
        if (decoded.compare(0, 8, "{\"HEAD\":") != 0) {
            std::abort();
        }
        MediaJsonWrite(root);
    }
    std::string once;
    if (MediaDecodePayload(data, static_cast<int>(size), once) && once.size() > size) {
        std::abort();
    }
    return 0;
}
