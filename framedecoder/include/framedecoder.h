/* The picture decoder: one H.264 access unit at a time into a raw picture.
 *
 * Any number of independent instances, each known by an integer id. An
 * instance is used by one thread at a time; different instances may be used
 * from different threads at once.
 *
 * Output formats:
 *   RDER_FMT_YUV420P (1): Y (width x height), then U, then V, each chroma plane
 *     ((width + 1) / 2) x ((height + 1) / 2) bytes, rows packed back to back.
 *     H.264 4:2:0 pictures always have even sizes, so this is width x height x 3/2.
 *   RDER_FMT_RGB565 (16): 16-bit RGB 5:6:5 little-endian, width x height x 2
 *     bytes, rows packed.
 *
 * A call reports a picture only when the decoder produced a new, complete and
 * undamaged one for it; otherwise RDER_E_DECODE, and neither the output buffer
 * nor the size fields are touched. Streams with B-frames therefore answer
 * RDER_E_DECODE for their first (reorder delay) calls.
 */
#ifndef QLIX_FRAMEDECODER_H
#define QLIX_FRAMEDECODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RDER_FMT_YUV420P 1
#define RDER_FMT_RGB565 16

#define RDER_OK 0
#define RDER_E_NOT_INIT ((int32_t)0x80F00007)   /* RDER_Init not called, or undone */
#define RDER_E_PARAM ((int32_t)0x80060000)      /* bad argument, or no such id */
#define RDER_E_FORMAT ((int32_t)0x80F00002)     /* output format not supported */
#define RDER_E_DECODE ((int32_t)0x80F00005)     /* frame refused, or no picture from it */
#define RDER_E_NOMEM ((int32_t)0x80050001)

/* The output size RDER_DecodAPic assumes: 1920 x 1080 x 3, the buffer the
 * decoding library gives every picture. Larger pictures are refused. */
#define RDER_DEFAULT_OUT_SIZE 6220800

/* Creates the instance table; 0 also when it exists already. */
int32_t RDER_Init(void);
/* Deletes the table and frees the instances that are not in use at that moment.
 * RDER_E_NOT_INIT without a table. */
int32_t RDER_Uninit(void);
/* A new instance id, or -1 (not initialised, no memory). An instance whose codec
 * could not be set up is still registered; decoding with it gives RDER_E_DECODE. */
int32_t RDER_CreateDecoder(void);
/* 0, RDER_E_NOT_INIT, RDER_E_PARAM for an unknown id, or the table's code
 * (0x80F00016) while another thread uses the id. */
int32_t RDER_CloseDecoder(int32_t id);
/* Decodes one access unit (len bytes at data) into out, which holds
 * RDER_DEFAULT_OUT_SIZE bytes; *width and *height receive the picture size. */
int32_t RDER_DecodAPic(int32_t id, const uint8_t* data, int32_t len, uint8_t* out, int32_t* width,
                       int32_t* height, int32_t format);
/* As RDER_DecodAPic, with the size of out given: a picture that needs more than
 * outSize bytes is refused (RDER_E_DECODE) and nothing is written. */
int32_t RDER_DecodAPicEx(int32_t id, const uint8_t* data, int32_t len, uint8_t* out, int32_t outSize,
                         int32_t* width, int32_t* height, int32_t format);

#ifdef __cplusplus
}
#endif

#endif
