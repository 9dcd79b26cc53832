/* The voice codec library: G.711 A-law and mu-law, G.726 at 16, 24, 32 and
 * 40 kbit/s, and IMA/DVI ADPCM, selected by a mode number.
 *
 * Every encoded frame starts with a 4-byte header:
 *   byte 0  0x00
 *   byte 1  0x01 (an audio frame; the decoder refuses other kinds)
 *   byte 2  n: the payload that follows is n 16-bit words (2n bytes, n <= 255)
 *   byte 3  frame counter, 0 after an encoder reset, +1 per frame (not checked)
 * so a frame is 4 + 2n bytes. The payload layout of each mode is described in
 * docs/PLATFORM.md ("Voice engine, AMR, PCM converter and WAV recorder").
 *
 * Modes:
 *   1  G.711 A-law              one byte per sample
 *   2  G.711 mu-law             one byte per sample
 *   3  IMA/DVI ADPCM, DVI4      block header {predictor big-endian, index, 0},
 *                               then 4-bit codes, first sample in the high nibble
 *   4, 5, 6, 7   G.726 16, 24, 32, 40 kbit/s, codes packed from the least
 *                significant bit of each byte (RFC 3551 order)
 *   36, 37, 38, 39   G.726 16, 24, 32, 40 kbit/s, codes packed from the most
 *                significant bit of each byte
 *   67 IMA ADPCM, WAV order     block header {predictor little-endian, index, 0},
 *                               then 4-bit codes, first sample in the low nibble
 *
 * A state area is HI_VOICE_STATE_BYTES bytes, aligned for a pointer (use
 * HI_VOICE_STATE). It lives wholly in the caller's memory: nothing is
 * allocated, so there is nothing to release. A reset prepares it for one
 * direction and mode; G.726 keeps its adaptive state from frame to frame.
 *
 * Functions return 0 on success or a negative HI_VOICE_E_ code.
 */
#ifndef VOICEENGINE_H
#define VOICEENGINE_H

#ifdef __cplusplus
extern "C" {
#endif

#define HI_VOICE_STATE_BYTES 128
#define HI_VOICE_HEADER_BYTES 4
#define HI_VOICE_MAX_PAYLOAD_BYTES 510   /* 255 words */
#define HI_VOICE_MAX_FRAME_BYTES 514     /* header + largest payload */
#define HI_VOICE_MAX_FRAME_SAMPLES 2040  /* 510 bytes of G.726 at 16 kbit/s */
#define HI_VOICE_FRAME_AUDIO 0x01        /* byte 1 of an audio frame */

#define HI_VOICE_MODE_G711A 1
#define HI_VOICE_MODE_G711U 2
#define HI_VOICE_MODE_DVI4 3
#define HI_VOICE_MODE_G726_16 4
#define HI_VOICE_MODE_G726_24 5
#define HI_VOICE_MODE_G726_32 6
#define HI_VOICE_MODE_G726_40 7
#define HI_VOICE_MODE_G726_16_MSB 36
#define HI_VOICE_MODE_G726_24_MSB 37
#define HI_VOICE_MODE_G726_32_MSB 38
#define HI_VOICE_MODE_G726_40_MSB 39
#define HI_VOICE_MODE_IMA_WAV 67

#define HI_VOICE_E_PARAM (-1)  /* null pointer or a state area not aligned for a pointer */
#define HI_VOICE_E_MODE (-2)   /* mode not in the table */
#define HI_VOICE_E_STATE (-3)  /* state not reset (for this direction) */
#define HI_VOICE_E_COUNT (-4)  /* sample count does not fill whole words of one frame */
#define HI_VOICE_E_FRAME (-5)  /* not an audio frame, or a payload too short for its mode */

typedef union HI_VOICE_STATE {
    unsigned char bytes[HI_VOICE_STATE_BYTES];
    void* alignPointer;
    long long alignInteger;
    double alignFloat;
} HI_VOICE_STATE;

/* Prepares state for encoding in the given mode; the frame counter starts at 0. */
int HI_VOICE_EncReset(void* state, short mode);

/* Encodes count samples into one frame at frame (HI_VOICE_MAX_FRAME_BYTES is
 * always enough). The payload must come out as whole 16-bit words of at most
 * 510 bytes: count even and <= 510 for G.711, count * bits a multiple of 16 for
 * G.726, count a multiple of 4 and <= 1012 for the ADPCM modes (320 samples,
 * 40 ms, fits every mode). Nothing is written on failure. */
int HI_VOICE_EncodeFrame(void* state, const short* pcm, void* frame, short count);

/* Prepares state for decoding in the given mode. */
int HI_VOICE_DecReset(void* state, short mode);

/* Decodes one frame. The frame's length is its own: 4 + 2 * byte 2, and
 * exactly that many bytes are read, so a caller that got the frame from
 * outside checks that it holds them. pcm receives *count samples (at most
 * HI_VOICE_MAX_FRAME_SAMPLES). On failure *count is 0 and the state is as
 * before. */
int HI_VOICE_DecodeFrame(void* state, const void* frame, short* pcm, short* count);

/* The byte length 4 + 2n a frame claims, from its first 4 bytes; -1 when they
 * are not the header of an audio frame. */
int HI_VOICE_FrameBytes(const void* header);

#ifdef __cplusplus
}
#endif

#endif /* VOICEENGINE_H */
