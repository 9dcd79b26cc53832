// AES (FIPS-197) block cipher in electronic-codebook mode.
//
// The 16 bytes of a block fill the state row by row (byte i to row i / 4,
// column i % 4), where FIPS-197 fills it column by column; each result is
// therefore the transpose of the standard cipher applied to the transposed
// block. Round key word j is added to column j.
#pragma once

#define QLIX_AES_LOCAL __attribute__((visibility("hidden")))

enum AES_KEY_STATUS {
    AES_KEY_128 = 0,
    AES_KEY_192 = 1,
    AES_KEY_256 = 2,
};

class CMyAESEncode {
public:
    // Copies 16, 24 or 32 key bytes (by status) and expands them. Throws int -3
    // for an unknown status or a null key, int -1 when memory cannot be had.
    CMyAESEncode(AES_KEY_STATUS status, const unsigned char* key);
    ~CMyAESEncode();
    CMyAESEncode(const CMyAESEncode&) = delete;
    CMyAESEncode& operator=(const CMyAESEncode&) = delete;

    // Replaces the key (same size) and expands it again. 0; -3 for null.
    int SetKey(const unsigned char* key);

    // Enciphers ceil(length / 16) blocks, the last one filled up with zero bytes,
    // into output, which must hold EncodedLength(length) bytes. Returns output;
    // null (nothing written) for a null pointer or a negative length. Length 0
    // writes nothing. Input and output may be the same buffer.
    unsigned char* Encode(const unsigned char* input, int length, unsigned char* output);
    // Deciphers the same way; padding is not removed.
    unsigned char* Decode(const unsigned char* input, int length, unsigned char* output);
    // As above, and null (nothing written) when outputSize is below
    // EncodedLength(length).
    unsigned char* Encode(const unsigned char* input, int length, unsigned char* output, int outputSize);
    unsigned char* Decode(const unsigned char* input, int length, unsigned char* output, int outputSize);

    // ceil(length / 16) * 16; -1 for a negative length or one that would overflow.
    static int EncodedLength(int length);

    AES_KEY_STATUS KeyStatus() const { return m_KeyStatus; }

private:
    using State = unsigned char[4][4];

    // The steps stay inside the library, so the compiler may inline them.
    QLIX_AES_LOCAL void KeyExpansion();
    QLIX_AES_LOCAL void AddRoundKey(State& state, int round) const;
    QLIX_AES_LOCAL static void SubBytes(State& state);
    QLIX_AES_LOCAL static void InSubBytes(State& state);
    QLIX_AES_LOCAL static void ShiftRows(State& state);
    QLIX_AES_LOCAL static void InShiftRows(State& state);
    QLIX_AES_LOCAL static void MixColumns(State& state);
    QLIX_AES_LOCAL static void InMixColumns(State& state);
    QLIX_AES_LOCAL static void SubWord(unsigned char word[4]);
    QLIX_AES_LOCAL static void RotWord(unsigned char word[4]);
    QLIX_AES_LOCAL void EncodeFlow(const unsigned char in[16], unsigned char out[16]) const;
    QLIX_AES_LOCAL void DecodeFlow(const unsigned char in[16], unsigned char out[16]) const;

    QLIX_AES_LOCAL static unsigned char GFMult01(unsigned char b) { return b; }
    QLIX_AES_LOCAL static unsigned char GFMult02(unsigned char b);
    QLIX_AES_LOCAL static unsigned char GFMult03(unsigned char b);
    QLIX_AES_LOCAL static unsigned char GFMult09(unsigned char b);
    QLIX_AES_LOCAL static unsigned char GFMult0B(unsigned char b);
    QLIX_AES_LOCAL static unsigned char GFMult0D(unsigned char b);
    QLIX_AES_LOCAL static unsigned char GFMult0E(unsigned char b);

    int m_nRounds;
    int m_nKeyWords;
    AES_KEY_STATUS m_KeyStatus;
    unsigned char* m_pRoundKeys;  // (rounds + 1) * 16 bytes
    unsigned char m_Key[32];

    QLIX_AES_LOCAL static const int m_RoundNum[3];
    QLIX_AES_LOCAL static const int m_BlockCount[3];
    QLIX_AES_LOCAL static const unsigned char m_SBox[256];
    QLIX_AES_LOCAL static const unsigned char m_iSBox[256];
    QLIX_AES_LOCAL static const unsigned char m_Rcon[11];
};
