// Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

class CMyBase64 {
public:
    // Encodes length bytes. With lineBreaks, a line feed follows every 72
    // characters and ends the text when its last line is not empty. Returns a
    // new NUL-terminated text (release with delete[]) and its length without the
    // terminator in *outLength (when not null); null for null data, a negative
    // length, a result too long for an int, or no memory.
    static char* Encode(const unsigned char* data, int length, int* outLength, bool lineBreaks);

    // Decodes the leading run of alphabet characters, "=" and white space; white
    // space is skipped and decoding stops at the first "=". Returns new bytes
    // followed by one NUL (release with delete[]) and their count in *outLength
    // (when not null); null for null text, malformed text (a dangling symbol,
    // or symbols left over without "=" padding) or no memory.
    static unsigned char* Decode(const char* text, int* outLength);

    // Size of the buffer that Decode allocates for text: ((run + 3) / 4) * 3 + 1
    // where run is the length of the leading run described above; 0 for null.
    static unsigned GetLength(const char* text);

private:
    static const char m_Member[65];
    static const signed char m_Decoder[256];  // value 0-63, or -1: not a symbol
};
