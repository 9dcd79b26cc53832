/*
 * Encrypts and decrypts byte buffers with the AES block cipher under a key of 16, 24 or 32 bytes,
 * picked by AES_KEY_STATUS 0, 1 or 2. The constructor and SetKey copy the key into m_Key and run
 * KeyExpansion, which fills m_pRoundKeys with one 16-byte round key per round plus one. Encode and
 * Decode cut the input into 16-byte blocks, zero-fill a short last block, and pass each block
 * through EncodeFlow or DecodeFlow, which apply the round steps to a 4x4 State. Every block is
 * handled on its own with the same round keys.
 */
#include "networklib/MyAESEncode.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

// Both tables are indexed by the AES_KEY_STATUS value: rounds per key size, and key length in
// 4-byte words (16, 24 or 32 bytes).
const int CMyAESEncode::m_RoundNum[3] = {10, 12, 14};
const int CMyAESEncode::m_BlockCount[3] = {4, 6, 8};

// SubBytes and SubWord replace each byte b by m_SBox[b], and InSubBytes uses m_iSBox to undo that
// lookup, so Decode only restores the input while the two tables stay inverse to each other.
const unsigned char CMyAESEncode::m_SBox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

const unsigned char CMyAESEncode::m_iSBox[256] = {
    0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
    0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
    0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
    0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
    0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
    0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
    0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
    0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
    0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
    0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
    0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
    0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
    0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
    0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
    0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
    0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
};

// Rcon[i] is x^(i-1) in GF(2^8); index 0 is unused.
const unsigned char CMyAESEncode::m_Rcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Throws the int -3 for a status outside 0..2 or a null key, and -1 when the round key buffer
// cannot be allocated. key must point at 4 * m_nKeyWords readable bytes; status 2, for example,
// gives 14 rounds, 8 key words and 32 key bytes.
CMyAESEncode::CMyAESEncode(AES_KEY_STATUS status, const unsigned char* key)
    : m_nRounds(0), m_nKeyWords(0), m_KeyStatus(status), m_pRoundKeys(nullptr), m_Key{} {
    const int index = static_cast<int>(status);
    if (index < 0 || index > 2 || key == nullptr) {
        throw -3;
    }
    m_nRounds = m_RoundNum[index];
    m_nKeyWords = m_BlockCount[index];
    // Holds one 16-byte round key for each AddRoundKey round 0 .. m_nRounds: 176, 208 or 240 bytes
    // for the three sizes.
    m_pRoundKeys = new (std::nothrow) unsigned char[static_cast<size_t>(m_nRounds + 1) * 16];
    if (m_pRoundKeys == nullptr) {
        throw -1;
    }
    std::memcpy(m_Key, key, static_cast<size_t>(m_nKeyWords) * 4);
    KeyExpansion();
}

// Overwrites the round keys and the copied key with zeros before the memory is released.
CMyAESEncode::~CMyAESEncode() {
    if (m_pRoundKeys != nullptr) {
        std::memset(m_pRoundKeys, 0, static_cast<size_t>(m_nRounds + 1) * 16);
    }
    delete[] m_pRoundKeys;
    std::memset(m_Key, 0, sizeof m_Key);
}

// key must hold as many bytes as the key given to the constructor, because the key size cannot
// change here. Returns -3 for null; otherwise it recomputes every round key and returns 0.
int CMyAESEncode::SetKey(const unsigned char* key) {
    if (key == nullptr) {
        return -3;
    }
    // Same size as before, so the round key buffer is reused.
    std::memcpy(m_Key, key, static_cast<size_t>(m_nKeyWords) * 4);
    KeyExpansion();
    return 0;
}

// Rounds length up to whole 16-byte blocks, e.g. 0 -> 0, 16 -> 16, 17 -> 32. Returns -1 for a
// negative length or for one where length + 15 would overflow int.
int CMyAESEncode::EncodedLength(int length) {
    if (length < 0 || length > INT_MAX - 15) {
        return -1;
    }
    return (length + 15) / 16 * 16;
}

// output needs room for EncodedLength(length) bytes, since a short last block still writes a full
// 16. Length 0 writes nothing. input and output may be the same buffer, because each block is
// copied to a local array before its output is written.
unsigned char* CMyAESEncode::Encode(const unsigned char* input, int length, unsigned char* output) {
    if (input == nullptr || output == nullptr || EncodedLength(length) < 0) {
        return nullptr;
    }
    for (int at = 0; at < length; at += 16) {
        unsigned char block[16] = {};
        // Copies at most 16 bytes and leaves the rest of block at zero; length 20, for example,
        // makes the second block 4 data bytes followed by 12 zeros.
        std::memcpy(block, input + at, static_cast<size_t>(length - at < 16 ? length - at : 16));
        EncodeFlow(block, output + at);
    }
    return output;
}

unsigned char* CMyAESEncode::Decode(const unsigned char* input, int length, unsigned char* output) {
    if (input == nullptr || output == nullptr || EncodedLength(length) < 0) {
        return nullptr;
    }
    for (int at = 0; at < length; at += 16) {
        unsigned char block[16] = {};
        std::memcpy(block, input + at, static_cast<size_t>(length - at < 16 ? length - at : 16));
        DecodeFlow(block, output + at);
    }
    return output;
}

// Checked variant: returns nullptr unless outputSize covers the rounded-up length, so length 17
// needs an outputSize of at least 32.
unsigned char* CMyAESEncode::Encode(const unsigned char* input, int length, unsigned char* output, int outputSize) {
    const int needed = EncodedLength(length);
    if (needed < 0 || outputSize < needed) {
        return nullptr;
    }
    return Encode(input, length, output);
}

unsigned char* CMyAESEncode::Decode(const unsigned char* input, int length, unsigned char* output, int outputSize) {
    const int needed = EncodedLength(length);
    if (needed < 0 || outputSize < needed) {
        return nullptr;
    }
    return Decode(input, length, output);
}

// ---------------------------------------------------------------------------
// Key schedule (FIPS-197 5.2): word i of the schedule is bytes 4i .. 4i+3.

void CMyAESEncode::SubWord(unsigned char word[4]) {
    for (int i = 0; i < 4; ++i) {
        word[i] = m_SBox[word[i]];
    }
}

void CMyAESEncode::RotWord(unsigned char word[4]) {
    unsigned char first = word[0];
    word[0] = word[1];
    word[1] = word[2];
    word[2] = word[3];
    word[3] = first;
}

// Each word i >= nk is word i - nk XOR a transformed copy of word i - 1. At every nk-th word the
// copy is rotated, substituted and XORed with m_Rcon[i / nk]; for 32-byte keys, words with i % 8
// == 4 are only substituted. With nk = 4 the loop runs i = 4 .. 43, so i / nk reaches at most 10
// and stays inside m_Rcon.
void CMyAESEncode::KeyExpansion() {
    const int nk = m_nKeyWords;
    const int total = 4 * (m_nRounds + 1);
    std::memcpy(m_pRoundKeys, m_Key, static_cast<size_t>(nk) * 4);
    for (int i = nk; i < total; ++i) {
        unsigned char temp[4];
        std::memcpy(temp, m_pRoundKeys + (i - 1) * 4, 4);
        if (i % nk == 0) {
            RotWord(temp);
            SubWord(temp);
            temp[0] ^= m_Rcon[i / nk];
        } else if (nk > 6 && i % nk == 4) {
            SubWord(temp);
        }
        for (int b = 0; b < 4; ++b) {
            m_pRoundKeys[i * 4 + b] = m_pRoundKeys[(i - nk) * 4 + b] ^ temp[b];
        }
    }
}

// ---------------------------------------------------------------------------
// Round steps on state[row][column].

void CMyAESEncode::AddRoundKey(State& state, int round) const {
    // Round key r is bytes 16r .. 16r+15 of the schedule, so round must lie in 0 .. m_nRounds.
    const unsigned char* key = m_pRoundKeys + round * 16;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            state[r][c] ^= key[c * 4 + r];  // word c goes to column c
        }
    }
}

void CMyAESEncode::SubBytes(State& state) {
    for (auto& row : state) {
        for (auto& b : row) {
            b = m_SBox[b];
        }
    }
}

void CMyAESEncode::InSubBytes(State& state) {
    for (auto& row : state) {
        for (auto& b : row) {
            b = m_iSBox[b];
        }
    }
}

// Row r moves r places to the left.
void CMyAESEncode::ShiftRows(State& state) {
    // Row 1 rotates left by one through t, row 2 by two through two swaps, and row 3 by three,
    // which is done as one step to the right.
    unsigned char t = state[1][0];
    state[1][0] = state[1][1];
    state[1][1] = state[1][2];
    state[1][2] = state[1][3];
    state[1][3] = t;
    std::swap(state[2][0], state[2][2]);
    std::swap(state[2][1], state[2][3]);
    t = state[3][3];
    state[3][3] = state[3][2];
    state[3][2] = state[3][1];
    state[3][1] = state[3][0];
    state[3][0] = t;
}

// Row 1 moves one to the right and row 3 one to the left. Row 2 uses the same swaps as ShiftRows,
// because a rotation by two undoes itself.
void CMyAESEncode::InShiftRows(State& state) {
    unsigned char t = state[1][3];
    state[1][3] = state[1][2];
    state[1][2] = state[1][1];
    state[1][1] = state[1][0];
    state[1][0] = t;
    std::swap(state[2][0], state[2][2]);
    std::swap(state[2][1], state[2][3]);
    t = state[3][0];
    state[3][0] = state[3][1];
    state[3][1] = state[3][2];
    state[3][2] = state[3][3];
    state[3][3] = t;
}

// Shifts left and XORs 0x1b when bit 7 was set; -(b >> 7) is 0 or all ones and masks 0x1b in or
// out. For example 0x57 becomes 0xae, and 0x80 becomes 0x1b once the cast drops bit 8.
unsigned char CMyAESEncode::GFMult02(unsigned char b) {
    return static_cast<unsigned char>((b << 1) ^ (0x1b & -(b >> 7)));  // no branch on key-dependent data
}

unsigned char CMyAESEncode::GFMult03(unsigned char b) {
    return static_cast<unsigned char>(GFMult02(b) ^ b);
}

// The larger multipliers are sums of doublings, with XOR as the addition: 9 = 8+1, 0B = 8+2+1, 0D
// = 8+4+1, 0E = 8+4+2.
unsigned char CMyAESEncode::GFMult09(unsigned char b) {
    return static_cast<unsigned char>(GFMult02(GFMult02(GFMult02(b))) ^ b);
}

unsigned char CMyAESEncode::GFMult0B(unsigned char b) {
    return static_cast<unsigned char>(GFMult02(GFMult02(GFMult02(b))) ^ GFMult02(b) ^ b);
}

unsigned char CMyAESEncode::GFMult0D(unsigned char b) {
    return static_cast<unsigned char>(GFMult02(GFMult02(GFMult02(b))) ^ GFMult02(GFMult02(b)) ^ b);
}

unsigned char CMyAESEncode::GFMult0E(unsigned char b) {
    return static_cast<unsigned char>(GFMult02(GFMult02(GFMult02(b))) ^ GFMult02(GFMult02(b)) ^ GFMult02(b));
}

// All four bytes of a column are saved before any is overwritten, because every new byte depends
// on all four old ones.
void CMyAESEncode::MixColumns(State& state) {
    for (int c = 0; c < 4; ++c) {
        const unsigned char s0 = state[0][c], s1 = state[1][c], s2 = state[2][c], s3 = state[3][c];
        state[0][c] = static_cast<unsigned char>(GFMult02(s0) ^ GFMult03(s1) ^ GFMult01(s2) ^ GFMult01(s3));
        state[1][c] = static_cast<unsigned char>(GFMult01(s0) ^ GFMult02(s1) ^ GFMult03(s2) ^ GFMult01(s3));
        state[2][c] = static_cast<unsigned char>(GFMult01(s0) ^ GFMult01(s1) ^ GFMult02(s2) ^ GFMult03(s3));
        state[3][c] = static_cast<unsigned char>(GFMult03(s0) ^ GFMult01(s1) ^ GFMult01(s2) ^ GFMult02(s3));
    }
}

// Uses the coefficients 0E, 0B, 0D and 09 in the same rotating pattern, so InMixColumns restores a
// column after MixColumns.
void CMyAESEncode::InMixColumns(State& state) {
    for (int c = 0; c < 4; ++c) {
        const unsigned char s0 = state[0][c], s1 = state[1][c], s2 = state[2][c], s3 = state[3][c];
        state[0][c] = static_cast<unsigned char>(GFMult0E(s0) ^ GFMult0B(s1) ^ GFMult0D(s2) ^ GFMult09(s3));
        state[1][c] = static_cast<unsigned char>(GFMult09(s0) ^ GFMult0E(s1) ^ GFMult0B(s2) ^ GFMult0D(s3));
        state[2][c] = static_cast<unsigned char>(GFMult0D(s0) ^ GFMult09(s1) ^ GFMult0E(s2) ^ GFMult0B(s3));
        state[3][c] = static_cast<unsigned char>(GFMult0B(s0) ^ GFMult0D(s1) ^ GFMult09(s2) ^ GFMult0E(s3));
    }
}

// ---------------------------------------------------------------------------
// One block: byte i is state[i / 4][i % 4], in and out.

void CMyAESEncode::EncodeFlow(const unsigned char in[16], unsigned char out[16]) const {
    // Round 0 only adds the key. Rounds 1 .. m_nRounds-1 apply all four steps, and the last round
    // leaves out MixColumns. in and out may be the same array, because the work is done in state.
    State state;
    std::memcpy(state, in, 16);
    AddRoundKey(state, 0);
    for (int round = 1; round < m_nRounds; ++round) {
        SubBytes(state);
        ShiftRows(state);
        MixColumns(state);
        AddRoundKey(state, round);
    }
    SubBytes(state);
    ShiftRows(state);
    AddRoundKey(state, m_nRounds);
    std::memcpy(out, state, 16);
}

// Runs EncodeFlow's steps backwards with the same round keys, from last to first. InMixColumns
// comes after AddRoundKey here because, during encryption, MixColumns came before that round's key
// was added.
void CMyAESEncode::DecodeFlow(const unsigned char in[16], unsigned char out[16]) const {
    State state;
    std::memcpy(state, in, 16);
    AddRoundKey(state, m_nRounds);
    for (int round = m_nRounds - 1; round > 0; --round) {
        InShiftRows(state);
        InSubBytes(state);
        AddRoundKey(state, round);
        InMixColumns(state);
    }
    InShiftRows(state);
    InSubBytes(state);
    AddRoundKey(state, 0);
    std::memcpy(out, state, 16);
}
