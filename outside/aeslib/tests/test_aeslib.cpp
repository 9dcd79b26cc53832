// The media-message cipher: known answers, the padding rule, keys, bad input.
#include "aeslib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
std::vector<unsigned char> Hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The same 32 characters the library uses by default, so a test can set them explicitly and
// compare.
constexpr char kDefaultKey[] = "qlixmediadefaultkey0123456789abc";
constexpr char kOtherKey[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

// Every test starts and ends on the default key.
class AesLib : public testing::Test {
protected:
    // Resetting first stops a key set by an earlier or failed test from leaking into this one.
    void SetUp() override { ASSERT_EQ(aes_Reset(), 0); }
    void TearDown() override { aes_Reset(); }

    static std::vector<unsigned char> Encode(const std::string& plain) {
        // plain.size() + 32 always covers the padded length, which is at most n + 16.
        std::vector<unsigned char> out(plain.size() + 32);
        int len = static_cast<int>(out.size());
        EXPECT_EQ(aes_Encode(plain.data(), static_cast<int>(plain.size()), out.data(), &len), 0);
        out.resize(static_cast<size_t>(len));
        return out;
    }
    static std::string Decode(const std::vector<unsigned char>& cipher) {
        // Filled with '#' so any byte aes_Decode failed to write would show up in comparisons.
        std::string out(cipher.size(), '#');
        EXPECT_EQ(aes_Decode(cipher.data(), static_cast<int>(cipher.size()), out.data(), static_cast<int>(out.size())), 0);
        return out;
    }
};

// NIST SP 800-38A, F.1.5 (ECB-AES256.Encrypt). The key has no zero byte, so it
// can be given as a 32-character key text.
TEST_F(AesLib, NistAes256EcbKnownAnswer) {
    const auto key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto plain = Hex(
        "6bc1bee22e409f96e93d7e117393172a"
        "ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const auto cipher = Hex(
        "f3eed1bdb5d2a03c064b5a7e3db181f8"
        "591ccb10d410ed26dc5ba74a31362870"
        "b6ed21b99ca6f4f9f153e7b1beafed1d"
        "23304b7a39f9f3ff067d8d8f9e24ecc7");
    // The 32 key bytes contain no zero, so strnlen in aes_Set counts exactly 32.
    const std::string keyText(key.begin(), key.end());
    ASSERT_EQ(aes_Set(keyText.c_str()), 0);

    const auto out = Encode(std::string(plain.begin(), plain.end()));
    // 64 bytes of text give (64 + 16) / 16 * 16 = 80.
    ASSERT_EQ(out.size(), 80u);  // 64 bytes of text and one block of padding
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 64), cipher);
    // The padding block is a block of zeros, enciphered like any other.
    const auto zeros = Encode(std::string(16, '\0'));
    ASSERT_EQ(zeros.size(), 32u);
    EXPECT_EQ(std::memcmp(out.data() + 64, zeros.data(), 16), 0);
    // Both 16-byte halves are enciphered zero blocks under one key, so in ECB they come out
    // identical.
    EXPECT_EQ(std::memcmp(zeros.data(), zeros.data() + 16, 16), 0);  // electronic codebook

    const std::string back = Decode(out);
    EXPECT_EQ(back.substr(0, 64), std::string(plain.begin(), plain.end()));
    EXPECT_EQ(back.substr(64), std::string(16, '\0'));
}

TEST_F(AesLib, PaddingLengthRule) {
    struct Case {
        int n, p;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(aes_PaddedLength(c.n), c.p);
        std::string plain(static_cast<size_t>(c.n), 'a');
        for (int i = 0; i < c.n; ++i) {
            plain[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        }
        // Exactly p bytes are written into a buffer of exactly p.
        std::vector<unsigned char> out(static_cast<size_t>(c.p) + 8, 0xCC);
        int len = c.p;
        ASSERT_EQ(aes_Encode(plain.data(), c.n, out.data(), &len), 0);
        EXPECT_EQ(len, c.p);
        for (size_t i = static_cast<size_t>(c.p); i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xCC) << "wrote past the padded length";
        }
        // One byte short: refused, nothing written, the length left alone.
        std::vector<unsigned char> small(static_cast<size_t>(c.p), 0xCC);
        // The space check must fail before anything is written or *outLen is updated.
        len = c.p - 1;
        EXPECT_EQ(aes_Encode(plain.data(), c.n, small.data(), &len), AES_E_SPACE);
        EXPECT_EQ(len, c.p - 1);
        EXPECT_EQ(small, std::vector<unsigned char>(static_cast<size_t>(c.p), 0xCC));

        // Deciphered: the text, then zeros up to p.
        out.resize(static_cast<size_t>(c.p));
        const std::string back = Decode(out);
        EXPECT_EQ(back.substr(0, static_cast<size_t>(c.n)), plain);
        EXPECT_EQ(back.substr(static_cast<size_t>(c.n)), std::string(static_cast<size_t>(c.p - c.n), '\0'));
    }
    EXPECT_EQ(aes_PaddedLength(-1), AES_E_PARAM);
    // INT_MAX + 16 would overflow, so the length is refused instead.
    EXPECT_EQ(aes_PaddedLength(INT_MAX), AES_E_PARAM);
}

TEST_F(AesLib, RoundTripsWithDefaultAndSetKeys) {
    // 65 bytes including the newline, so the padding is 15 zeros to reach 80.
    const std::string text = R"({"HEAD":{"MSGTYPE":1,"SESSIONID":"","TRANSNO":0,"VERSION":4096}})" "\n";
    const auto byDefault = Encode(text);
    EXPECT_EQ(Decode(byDefault).substr(0, text.size()), text);

    // The default key is those 32 characters, used as they are.
    ASSERT_EQ(aes_Set(kDefaultKey), 0);
    EXPECT_EQ(Encode(text), byDefault);

    ASSERT_EQ(aes_Set(kOtherKey), 0);
    const auto byOther = Encode(text);
    EXPECT_NE(byOther, byDefault);
    EXPECT_EQ(Decode(byOther).substr(0, text.size()), text);

    ASSERT_EQ(aes_Reset(), 0);
    EXPECT_EQ(Encode(text), byDefault);
    // Deciphering under the default key a text enciphered with the other key cannot give the text
    // back.
    EXPECT_NE(Decode(byOther).substr(0, text.size()), text);  // wrong key, wrong text
}

TEST_F(AesLib, KeysThatAreNot32CharactersAreRefused) {
    const std::string text = "keep me";
    ASSERT_EQ(aes_Set(kOtherKey), 0);
    const auto before = Encode(text);
    // Lengths 0, 5, 31, 33 and 200 all fail the exact-32 rule; 33 and 200 also check that strnlen
    // stops early.
    const std::string refused[] = {"", "short", std::string(31, 'k'), std::string(33, 'k'), std::string(200, 'k')};
    for (const auto& key : refused) {
        SCOPED_TRACE(key.size());
        EXPECT_EQ(aes_Set(key.c_str()), AES_E_PARAM);
    }
    EXPECT_EQ(aes_Set(nullptr), AES_E_PARAM);
    EXPECT_EQ(Encode(text), before);  // the key in use did not change
}

TEST_F(AesLib, BadInputChangesNothing) {
    unsigned char out[64];
    std::memset(out, 0xCC, sizeof out);
    char text[64];
    std::memset(text, '#', sizeof text);
    int len = sizeof out;
    EXPECT_EQ(aes_Encode(nullptr, 4, out, &len), AES_E_PARAM);
    EXPECT_EQ(aes_Encode("abcd", 4, nullptr, &len), AES_E_PARAM);
    EXPECT_EQ(aes_Encode("abcd", 4, out, nullptr), AES_E_PARAM);
    EXPECT_EQ(aes_Encode("abcd", -1, out, &len), AES_E_PARAM);
    // INT_MAX is refused for its padded length, before the 4-byte text is ever read.
    EXPECT_EQ(aes_Encode("abcd", INT_MAX, out, &len), AES_E_PARAM);
    // A negative buffer size is a space failure, not a parameter failure, and *outLen must keep
    // its value.
    len = -5;
    EXPECT_EQ(aes_Encode("abcd", 4, out, &len), AES_E_SPACE);
    EXPECT_EQ(len, -5);

    const unsigned char cipher[32] = {};
    // Zero, negative, and non-multiples of 16 are all refused.
    for (int bad : {0, -16, 15, 17, 31}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(aes_Decode(cipher, bad, text, sizeof text), AES_E_PARAM);
    }
    EXPECT_EQ(aes_Decode(nullptr, 16, text, sizeof text), AES_E_PARAM);
    EXPECT_EQ(aes_Decode(cipher, 16, nullptr, 16), AES_E_PARAM);
    EXPECT_EQ(aes_Decode(cipher, 32, text, 31), AES_E_SPACE);
    // A negative outSize is below any valid cipherLen, so it is reported as a space failure.
    EXPECT_EQ(aes_Decode(cipher, 16, text, -1), AES_E_SPACE);

    // None of the refused calls may have touched either buffer.
    for (unsigned char b : out) {
        EXPECT_EQ(b, 0xCC);
    }
    for (char c : text) {
        EXPECT_EQ(c, '#');
    }
}

// Callers hold their own lock, but the library stays whole without it: every
// result is the text under one key or the other, never a mixture.
TEST_F(AesLib, KeyChangesWhileOtherThreadsEncipher) {
    const std::string text = "status of vehicle 12345, channel 3";
    const auto byDefault = Encode(text);
    ASSERT_EQ(aes_Set(kOtherKey), 0);
    const auto byOther = Encode(text);
    ASSERT_EQ(aes_Reset(), 0);

    // Counts both failed calls and results matching neither key.
    std::atomic<int> mixed{0};
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // The loop is bounded, and it also stops once the workers finish and stop is set.
        for (int i = 0; i < 1000000 && !stop.load(); ++i) {
            if (i % 2 == 0) {
                aes_Set(kOtherKey);
            } else {
                aes_Reset();
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // The 34-byte text pads to 48, so 64 bytes is enough and len is cut down to the
                // written length.
                std::vector<unsigned char> out(64);
                int len = 64;
                if (aes_Encode(text.data(), static_cast<int>(text.size()), out.data(), &len) != 0) {
                    ++mixed;
                    continue;
                }
                out.resize(static_cast<size_t>(len));
                // A result under a half-changed key would differ from both reference cipher texts.
                if (out != byDefault && out != byOther) {
                    ++mixed;
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Set only after every worker has joined, so the key keeps changing for as long as they
    // encipher.
    stop = true;
    flipper.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
