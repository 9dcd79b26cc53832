/* The AMR-NB decoder (opencore-amrnb), one frame at a time.
 *
 * Frames are in the storage format of RFC 4867 section 5 (".amr" files): a
 * table-of-contents byte 0 FFFF Q 00, with FT the frame type, followed by the
 * speech bits in whole bytes:
 *   FT  0..7  4.75, 5.15, 5.9, 6.7, 7.4, 7.95, 10.2, 12.2 kbit/s:
 *             12, 13, 15, 17, 19, 20, 26, 31 bytes
 *   FT  8     comfort noise (SID): 5 bytes
 *   FT 15     no data: 0 bytes (the decoder fills in from its state)
 *   FT 9..14  not decoded
 * Every decoded frame is 160 samples (20 ms at 8 kHz).
 */
#ifndef AMR_H
#define AMR_H

#ifdef __cplusplus
extern "C" {
#endif

#define AMR_FORMAT_STORAGE 0     /* the only frame format: RFC 4867 storage */
#define AMR_FRAME_SAMPLES 160

#define AMR_E_PARAM (-1)  /* null pointer */
#define AMR_E_FRAME (-2)  /* a frame type that is not decoded */

/* A new decoder, or null when memory is short. */
void* AMR_Decode_Init(void);

/* The number of bytes that follow a frame's first byte, for a frame of the
 * given format starting with firstByte; -1 for another format or a frame type
 * that is not decoded. A frame is therefore 1 + AMR_Get_Length(...) bytes. */
int AMR_Get_Length(int format, unsigned char firstByte);

/* Decodes one frame (exactly 1 + AMR_Get_Length bytes are read) into 160
 * samples. badFrame non-zero marks the frame as damaged: the decoder conceals
 * it. Returns 0, or AMR_E_PARAM / AMR_E_FRAME with nothing written. */
int AMR_Decode_Frame(void* decoder, const unsigned char* frame, short* pcm, int badFrame);

/* Releases a decoder; 0, or AMR_E_PARAM for null. */
int AMR_Decode_Exit(void* decoder);

#ifdef __cplusplus
}
#endif

#endif /* AMR_H */
