#include "platform/AudioDevice.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace {

// SDL's audio subsystem starts once, at the first open, and stays for the
// process: devices of several libraries share it, and stopping it while
// another thread uses SDL is not safe.
std::mutex& SystemMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// SDL keeps per-thread state (its error text) that it frees only for threads
// it made itself; the threads of the callers (a session's login thread, say)
// end with it allocated. Each opening and closing hands it back.
struct SdlThreadState {
    SdlThreadState() = default;
    SdlThreadState(const SdlThreadState&) = delete;
    SdlThreadState& operator=(const SdlThreadState&) = delete;
    ~SdlThreadState() { SDL_TLSCleanup(); }
};

bool StartAudioSystem(std::string* text) {
    static bool started = false;  // guarded by SystemMutex
    if (started) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        if (text != nullptr) {
            *text = SDL_GetError();
        }
        return false;
    }
    started = true;
    return true;
}

}  // namespace

struct AudioDevice::Impl {
    Kind kind = Kind::kPlayback;
    BufferProc proc = nullptr;
    void* user = nullptr;
    size_t bufferBytes = 0;
    std::vector<std::vector<uint8_t>> buffers;
    SDL_AudioDeviceID id = 0;

    // Guards everything below; never held while calling into SDL or the proc.
    std::mutex mutex;
    bool closed = false;
    std::array<int, kAudioMaxBuffers> queue{};  // ring of queued buffer indices
    int head = 0;
    int queued = 0;
    std::array<size_t, kAudioMaxBuffers> queuedBytes{};
    std::array<bool, kAudioMaxBuffers> isQueued{};
    size_t frontOffset = 0;  // bytes of the front buffer already played or filled

    int Count() const { return int(buffers.size()); }

    static void SDLCALL Callback(void* userdata, Uint8* stream, int len) {
        Impl* self = static_cast<Impl*>(userdata);
        if (len <= 0) {
            return;
        }
        if (self->kind == Kind::kPlayback) {
            self->Play(stream, size_t(len));
        } else {
            self->Record(stream, size_t(len));
        }
    }

    // Copies queued buffers into SDL's buffer, silence after the last, then
    // hands back those played out (outside the lock, so the proc can queue).
    void Play(uint8_t* out, size_t len) {
        std::array<int, kAudioMaxBuffers> done{};
        std::array<size_t, kAudioMaxBuffers> doneBytes{};
        int nDone = 0;
        size_t at = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (!closed && at < len && queued > 0) {
                const int i = queue[size_t(head)];
                const size_t take = std::min(len - at, queuedBytes[size_t(i)] - frontOffset);
                std::memcpy(out + at, buffers[size_t(i)].data() + frontOffset, take);
                at += take;
                frontOffset += take;
                if (frontOffset == queuedBytes[size_t(i)]) {
                    PopFront();
                    done[size_t(nDone)] = i;
                    doneBytes[size_t(nDone)] = queuedBytes[size_t(i)];
                    ++nDone;
                }
            }
        }
        std::memset(out + at, 0, len - at);  // signed 16-bit silence
        for (int k = 0; k < nDone; ++k) {
            const int i = done[size_t(k)];
            proc(user, i, buffers[size_t(i)].data(), doneBytes[size_t(k)]);
        }
    }

    // Fills queued buffers from what SDL recorded; what finds no buffer is lost.
    void Record(const uint8_t* in, size_t len) {
        std::array<int, kAudioMaxBuffers> done{};
        int nDone = 0;
        size_t at = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (!closed && at < len && queued > 0) {
                const int i = queue[size_t(head)];
                const size_t take = std::min(len - at, bufferBytes - frontOffset);
                std::memcpy(buffers[size_t(i)].data() + frontOffset, in + at, take);
                at += take;
                frontOffset += take;
                if (frontOffset == bufferBytes) {
                    PopFront();
                    done[size_t(nDone++)] = i;
                }
            }
        }
        for (int k = 0; k < nDone; ++k) {
            const int i = done[size_t(k)];
            proc(user, i, buffers[size_t(i)].data(), bufferBytes);
        }
    }

    void PopFront() {
        isQueued[size_t(queue[size_t(head)])] = false;
        head = (head + 1) % kAudioMaxBuffers;
        --queued;
        frontOffset = 0;
    }

    void DropQueue() {
        std::lock_guard<std::mutex> lock(mutex);
        while (queued > 0) {
            PopFront();
        }
    }

    // Waits until a callback that is running has returned.
    void WaitForCallback() {
        SDL_LockAudioDevice(id);
        SDL_UnlockAudioDevice(id);
    }
};

std::unique_ptr<AudioDevice> AudioDevice::Open(Kind kind, int count, size_t bytes, BufferProc proc, void* user,
                                               AudioError* error, std::string* text) {
    auto fail = [&](AudioError e, const std::string& why) -> std::unique_ptr<AudioDevice> {
        if (error != nullptr) {
            *error = e;
        }
        if (text != nullptr) {
            *text = why;
        }
        return nullptr;
    };
    if (count < 1 || count > kAudioMaxBuffers || bytes < 2 || bytes > 65536 || bytes % 2 != 0 || proc == nullptr) {
        return fail(AudioError::kArguments, "bad buffer count, buffer size or procedure");
    }
    std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
    if (!impl) {
        return fail(AudioError::kSystem, "out of memory");
    }
    impl->kind = kind;
    impl->proc = proc;
    impl->user = user;
    impl->bufferBytes = bytes;
    try {
        impl->buffers.assign(size_t(count), std::vector<uint8_t>(bytes, 0));
    } catch (const std::bad_alloc&) {
        return fail(AudioError::kSystem, "out of memory");
    }

    SDL_AudioSpec want{};
    want.freq = kAudioSampleRate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    // One SDL period per buffer: each callback plays or fills one buffer.
    want.samples = Uint16(bytes / kAudioBytesPerSample);
    want.callback = &Impl::Callback;
    want.userdata = impl.get();
    SDL_AudioSpec have{};
    {
        const SdlThreadState state;
        std::lock_guard<std::mutex> lock(SystemMutex());
        std::string why;
        if (!StartAudioSystem(&why)) {
            return fail(AudioError::kSystem, why);
        }
        // No changes allowed: SDL converts and re-blocks to this format itself.
        impl->id = SDL_OpenAudioDevice(nullptr, kind == Kind::kCapture ? 1 : 0, &want, &have, 0);
        if (impl->id == 0) {
            return fail(AudioError::kDevice, SDL_GetError());
        }
    }
    if (error != nullptr) {
        *error = AudioError::kNone;
    }
    return std::unique_ptr<AudioDevice>(new AudioDevice(std::move(impl)));
}

AudioDevice::AudioDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AudioDevice::~AudioDevice() {
    Close();
}

AudioDevice::Kind AudioDevice::kind() const {
    return impl_->kind;
}

int AudioDevice::BufferCount() const {
    return impl_->Count();
}

size_t AudioDevice::BufferBytes() const {
    return impl_->bufferBytes;
}

uint8_t* AudioDevice::Buffer(int index) {
    if (index < 0 || index >= impl_->Count()) {
        return nullptr;
    }
    return impl_->buffers[size_t(index)].data();
}

bool AudioDevice::Queue(int index, size_t bytes) {
    Impl& d = *impl_;
    if (index < 0 || index >= d.Count()) {
        return false;
    }
    if (d.kind == Kind::kCapture) {
        bytes = d.bufferBytes;
    } else if (bytes > d.bufferBytes) {
        return false;
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.closed || d.isQueued[size_t(index)]) {
        return false;
    }
    d.queue[size_t((d.head + d.queued) % kAudioMaxBuffers)] = index;
    d.queuedBytes[size_t(index)] = bytes;
    d.isQueued[size_t(index)] = true;
    ++d.queued;
    return true;
}

int AudioDevice::QueuedCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->queued;
}

void AudioDevice::Start() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->closed) {
            return;
        }
    }
    SDL_PauseAudioDevice(impl_->id, 0);
}

void AudioDevice::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->closed) {
            return;
        }
    }
    // Waits for a running callback.
    SDL_PauseAudioDevice(impl_->id, 1);
}

void AudioDevice::Reset() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->closed) {
            return;
        }
    }
    // SDL's device lock first (the callback holds it while taking ours).
    SDL_LockAudioDevice(impl_->id);
    impl_->DropQueue();
    SDL_UnlockAudioDevice(impl_->id);
}

void AudioDevice::Close() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.closed) {
            return;
        }
        d.closed = true;  // callbacks from now on touch nothing of the caller's
    }
    // Let a running procedure call finish before SDL joins its thread, so that
    // the join below never waits on what the procedure waits for.
    d.WaitForCallback();
    {
        const SdlThreadState state;
        std::lock_guard<std::mutex> lock(SystemMutex());
        SDL_CloseAudioDevice(d.id);
    }
    d.DropQueue();
}

}  // namespace platform
