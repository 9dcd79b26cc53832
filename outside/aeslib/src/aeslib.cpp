// The media-message cipher over OpenSSL's EVP interface.
#include "aeslib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <mutex>

// Gives each entry point C linkage and default visibility, so the five functions keep their plain
// names and stay exported from the shared library.
#define AES_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kKeyLength = 32;
constexpr int kBlock = 16;
constexpr char kDefaultKey[] = "qlixmediadefaultkey0123456789abc";
// The default key must be exactly 32 characters, because CurrentKey copies 32 bytes from it and
// the terminator is never part of the key.
static_assert(sizeof kDefaultKey == kKeyLength + 1);

std::mutex g_keyMutex;
unsigned char g_key[kKeyLength] = {};
// aes_Reset clears this flag, and then CurrentKey copies kDefaultKey instead of g_key.
bool g_keySet = false;  // false: the default key

// Copies the whole key under the lock, so a concurrent aes_Set or aes_Reset can never be seen
// half-written; each call then works from its own snapshot.
void CurrentKey(unsigned char key[kKeyLength]) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    std::memcpy(key, g_keySet ? g_key : reinterpret_cast<const unsigned char*>(kDefaultKey), kKeyLength);
}

// One ECB pass of whole blocks without OpenSSL's own padding.
class Context {
public:
    Context(bool encrypt, const unsigned char* key) : ctx_(EVP_CIPHER_CTX_new()) {
        // ok_ is true only if allocation, initialisation and turning padding off all succeed.
        // Padding must be off, or EVP would add its own padding block when enciphering and check
        // for one when deciphering.
        ok_ = ctx_ != nullptr && EVP_CipherInit_ex(ctx_, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    }
    ~Context() { EVP_CIPHER_CTX_free(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // length is a multiple of 16; writes exactly length bytes.
    bool Run(const unsigned char* in, int length, unsigned char* out) {
        if (!ok_) {
            return false;
        }
        int written = 0;
        // A zero length skips OpenSSL entirely; aes_Encode passes zero when the text is shorter
        // than one block. Any short write counts as failure.
        if (length > 0 && (EVP_CipherUpdate(ctx_, out, &written, in, length) != 1 || written != length)) {
            return false;
        }
        return true;
    }

private:
    EVP_CIPHER_CTX* ctx_;
    bool ok_ = false;
};

}  // namespace

AES_EXPORT int aes_PaddedLength(int n) {
    // Refusing n above INT_MAX - 16 keeps n + 16 from overflowing. For example, n = 20 gives 36 /
    // 16 * 16 = 32.
    if (n < 0 || n > INT_MAX - kBlock) {
        return AES_E_PARAM;
    }
    return (n + kBlock) / kBlock * kBlock;
}

AES_EXPORT int aes_Set(const char* key) {
    // strnlen stops at 33 bytes, so an overlong key is never scanned to its end, and only exactly
    // 32 characters pass.
    if (key == nullptr || strnlen(key, kKeyLength + 1) != kKeyLength) {
        return AES_E_PARAM;
    }
    std::lock_guard<std::mutex> lock(g_keyMutex);
    std::memcpy(g_key, key, kKeyLength);
    g_keySet = true;
    return 0;
}

AES_EXPORT int aes_Reset(void) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    // Wipes the stored key rather than only clearing the flag.
    OPENSSL_cleanse(g_key, sizeof g_key);
    g_keySet = false;
    return 0;
}

AES_EXPORT int aes_Encode(const char* plain, int plainLen, unsigned char* out, int* outLen) {
    if (plain == nullptr || out == nullptr || outLen == nullptr) {
        return AES_E_PARAM;
    }
    const int padded = aes_PaddedLength(plainLen);
    if (padded < 0) {
        return AES_E_PARAM;
    }
    // A negative *outLen also lands here, since padded is at least 16.
    if (*outLen < padded) {
        return AES_E_SPACE;
    }
    unsigned char key[kKeyLength];
    CurrentKey(key);
    Context ctx(true, key);
    // The context has already taken the key at initialisation, so the stack copy can be wiped.
    OPENSSL_cleanse(key, sizeof key);

    // Whole blocks straight from the text, then the tail with its zeros.
    const int whole = plainLen / kBlock * kBlock;
    unsigned char tail[2 * kBlock] = {};
    // The tail run is always one block: padded - whole is 16. For n = 20, 4 text bytes are
    // followed by 12 zeros; for n = 16, nothing is copied and the block is all zeros.
    std::memcpy(tail, plain + whole, static_cast<size_t>(plainLen - whole));
    const auto* in = reinterpret_cast<const unsigned char*>(plain);
    if (!ctx.Run(in, whole, out) || !ctx.Run(tail, padded - whole, out + whole)) {
        OPENSSL_cleanse(tail, sizeof tail);
        std::memset(out, 0, static_cast<size_t>(padded));
        return AES_E_CIPHER;
    }
    OPENSSL_cleanse(tail, sizeof tail);
    *outLen = padded;
    return 0;
}

AES_EXPORT int aes_Decode(const unsigned char* cipher, int cipherLen, char* out, int outSize) {
    // Checked before the key is read, so bad input leaves out untouched.
    if (cipher == nullptr || out == nullptr || cipherLen <= 0 || cipherLen % kBlock != 0) {
        return AES_E_PARAM;
    }
    if (outSize < cipherLen) {
        return AES_E_SPACE;
    }
    unsigned char key[kKeyLength];
    CurrentKey(key);
    Context ctx(false, key);
    OPENSSL_cleanse(key, sizeof key);
    // No terminator is added; callers rely on the deciphered zero padding.
    if (!ctx.Run(cipher, cipherLen, reinterpret_cast<unsigned char*>(out))) {
        std::memset(out, 0, static_cast<size_t>(cipherLen));
        return AES_E_CIPHER;
    }
    return 0;
}
