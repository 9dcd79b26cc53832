/* The PCM converter: one compressed audio frame of a device to 16-bit PCM at
 * 8 kHz, mono.
 *
 * The frame's codec type (the device's audio type of the frame record) picks
 * the decoder. External types are first mapped to internal ones; other values
 * pass unchanged, so the internal types also work when given directly:
 *
 *   external  internal  decoder
 *   6         5         voice engine mode 1 (G.711 A-law)
 *   7         7         voice engine mode 2 (G.711 mu-law)
 *   8         2         G.726 16 kbit/s: mode 4 when AudioInFormat is 308, else mode 36
 *   26        3         IMA ADPCM: mode 67 when AudioInFormat is 326, else mode 3 (DVI4)
 *   28        1         AMR-NB, RFC 4867 storage frames, 160 samples each
 *
 * A converter keeps its decoder from frame to frame while the type stays the
 * same; a frame of another type (also one that is then refused) discards the
 * old decoder, and the next decoder starts fresh. A converter belongs to one
 * caller at a time.
 */
#ifndef PCMCONVERT_H
#define PCMCONVERT_H

#include "sdkrecords.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AU2P_OUTPUT_BYTES 266240   /* the converter's output buffer */
#define AU2P_AMR_PCM_BYTES 320     /* one AMR frame: 160 samples */

/* Takes a copy of the base configuration (its AudioInFormat chooses the G.726
 * and ADPCM variants of decoders created afterwards). 0, or 0x80060000 for
 * null (the previous copy stays). */
int au2p_Init(const struct OCX_BASECONFIG* config);

/* A new converter, or null when memory is short. */
void* au2p_Create(void);

/* Converts one frame of *length bytes with the given codec type. Returns the
 * converter's output buffer, valid until the next call on this converter, with
 * the PCM byte count in *length; null on failure (with *length 0) and for a
 * null converter, frame or length. A frame is refused, never read past, when:
 * a voice-engine frame is shorter than its header or than the 4 + 2n bytes its
 * header claims; an AMR frame does not hold its first byte and the
 * AMR_Get_Length bytes after it. */
unsigned char* au2p_InputStream(void* converter, const unsigned char* frame, int* length, int codecType);

/* Destroys a converter with its decoders and buffer: 0, or 0x80060000 for null. */
int au2p_End(void* converter);

#ifdef __cplusplus
}
#endif

#endif /* PCMCONVERT_H */
