// AES encipherment of a 1 KiB message: the framework's CMyAESEncode against
// OpenSSL's EVP interface (ECB, no padding), same keys, same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "networklib/MyAESEncode.h"

namespace {

// Message length in bytes. 1024 is a whole number of 16-byte AES blocks (64), so with padding off
// each EVP update returns exactly 1024 bytes, which the length checks below rely on.
constexpr int kMessage = 1024;

// Fills n bytes from a linear congruential generator, taking bits 16..23 of each new state as the
// byte. A given seed always yields the same bytes, so every benchmark uses the same key (seed 1)
// and message (seed 2).
std::vector<unsigned char> Bytes(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    return v;
}

// range(0): key status 0, 1, 2 (128, 192, 256 bits).
void BM_CMyAESEncode(benchmark::State& state) {
    const auto status = static_cast<AES_KEY_STATUS>(state.range(0));
    // All 32 key bytes are made whatever the key size; EVP's 128-bit cipher reads only the first
    // 16 of them.
    const auto key = Bytes(32, 1);
    const auto in = Bytes(kMessage, 2);
    std::vector<unsigned char> out(kMessage);
    // The cipher object is built outside the timed loop, so only Encode is measured.
    CMyAESEncode aes(status, key.data());
    for (auto _ : state) {
        // The result is passed to DoNotOptimize and memory is clobbered, so the compiler cannot
        // drop an encryption whose output is never read.
        benchmark::DoNotOptimize(aes.Encode(in.data(), kMessage, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

// Maps the benchmark argument to a cipher: 0 gives AES-128, 1 gives AES-192, and any other value
// gives AES-256, so argument 2 selects 256 bits.
const EVP_CIPHER* Cipher(int64_t status) {
    switch (status) {
        case 0: return EVP_aes_128_ecb();
        case 1: return EVP_aes_192_ecb();
        default: return EVP_aes_256_ecb();
    }
}

// One context set up once, as a long-lived user of EVP would.
void BM_OpenSslEvp(benchmark::State& state) {
    const auto key = Bytes(32, 1);
    const auto in = Bytes(kMessage, 2);
    std::vector<unsigned char> out(kMessage);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB takes no IV, hence the null. EVP_CIPHER_CTX_free accepts null, so this path frees
    // whether or not the allocation failed.
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, Cipher(state.range(0)), nullptr, key.data(), nullptr) != 1) {
        state.SkipWithError("EVP init failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        // ECB has no chaining, so each update enciphers the message on its own and the context can
        // be reused across iterations.
        if (EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), kMessage) != 1 || len != kMessage) {
            state.SkipWithError("EVP update failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

// A fresh context per message, as the media cipher library does per call.
void BM_OpenSslEvpFreshContext(benchmark::State& state) {
    const auto key = Bytes(32, 1);
    const auto in = Bytes(kMessage, 2);
    std::vector<unsigned char> out(kMessage);
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        // The && chain runs each step only if the one before succeeded. The context is freed
        // before ok is tested, so no path leaks it.
        bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, Cipher(state.range(0)), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), kMessage) == 1 && len == kMessage;
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessage);
}

}  // namespace

// Arguments 0 and 2 select 128 and 256 bits; 192 bits is not run.
BENCHMARK(BM_CMyAESEncode)->Arg(0)->Arg(2);
BENCHMARK(BM_OpenSslEvp)->Arg(0)->Arg(2);
BENCHMARK(BM_OpenSslEvpFreshContext)->Arg(2);

BENCHMARK_MAIN();
