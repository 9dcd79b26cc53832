/* The audio engine: the sound of live video and recorded files (device audio
 * frames converted to 8 kHz PCM, kept in a jitter buffer per decoder and
 * played one frame per 40 ms device buffer), the shared microphone capture
 * object, and the talk encoder that turns the microphone into voice-engine
 * frames for the media library.
 *
 * Objects are opaque handles. A handle is a number, never reused and never
 * dereferenced: a null handle, a handle of another kind, or one already
 * closed gives the fixed "null" result of each function and does nothing.
 */
#ifndef AUDIOENGINE_H
#define AUDIOENGINE_H

#include <stdint.h>

#include "sdkrecords.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define RM_E_NOOBJECT 0x80060000u       /* null or unknown object */
#define RM_E_NODECODER 0x80060001u      /* RMAD_ClearAudioFrames on a null decoder */
#define RM_E_NOTAVAILABLE 0x80FF0000u   /* conversion failed; no device */
#define RM_E_FULL 0x80050001u           /* jitter buffer full */
#define RM_E_TOOLONG 0x80040001u        /* PCM of a frame over 1024 bytes */
#define RM_E_MODE 0x80F0000Eu           /* sub-mode not supported */
#define RM_E_TYPE 0x80F00002u           /* mode not supported */

/* Copies the base configuration (gains, talk codec, talk padding) and passes
 * it to the PCM converter; returns the converter's result (0; 0x80060000 for
 * null, which keeps the previous copy). Before the first call the talk
 * padding is on and every other field 0. */
int RM_AudioInit(const struct OCX_BASECONFIG* config);

/* A decoder playing through its own output device. prebuffer 1 waits for 20
 * frames before playing (deep mode), otherwise 8; live 0 selects file
 * playback (timestamp synchronisation), 1 or any other value live play.
 * Null when the buffer or the device cannot be had. */
void* RM_OpenAudioDecoder(int prebuffer, int live);

/* Converts one device audio frame (codec type as in the frame record) and
 * stores its PCM with the timestamp (milliseconds). 1 stored, -1 otherwise
 * (null or closed decoder, conversion failure, PCM over 1024 bytes, buffer
 * full). */
int RM_InputAudioBuffer(void* decoder, const unsigned char* frame, int length, int codecType, uint64_t timestamp);

/* Closes the device and frees the decoder: 1, or 0 for null. */
int RM_CloseAudioDecoder(void* decoder);

/* Empties the jitter buffer: 1, or 0 for null. */
int RM_AudioDecClear(void* decoder);
int RM_AudioCapClear(void* capture);

/* Muted frames are consumed but played as silence. 1, or 0 for null. */
int RM_SetMuteAudio(void* decoder, int mute);

/* Volume as (level << 16 | level), level 0..65535: the decoder's output is
 * scaled by level / 65535. 1, or 0 for null. */
int RM_AudioDecSetVolume(void* decoder, uint32_t volume);

/* The decoder's output level (0..65535; 65535 until set), or 0 for null. */
int RM_AudioDecGetVolume(void* decoder);

/* Frames waiting, or -1 for null. */
int RM_AudioDecGetFrames(void* decoder);

/* File playback: 0 plays on; 1 and 2 drain what lies before the reference
 * time silently. 1, or 0 for null. */
int RM_StopFileAudio(void* decoder, int mode);

/* File playback reference times (milliseconds). */
void RMAD_SetPts(void* decoder, uint64_t reference, uint64_t secondReference);
/* The last played timestamp and the next frame's; either pointer may be null. */
void RMAD_GetPts(void* decoder, uint64_t* lastPlayed, uint64_t* next);

/* Drops frames:
 *   any mode but 3, count 0, sub-mode 1: empty everything;
 *   mode 0: sub-mode 0 drops up to count frames keeping one, sub-mode 1 keeps
 *           at most count;
 *   mode 2: sub-mode 0 drops those 100 ms or more behind the reference
 *           (keeping one), sub-mode 1 those less than count ms after the
 *           latest input timestamp (keeping one; the timestamp test is
 *           skipped when count has bits above the low 32);
 *   mode 3: drops the run of rising timestamps up to the first fall.
 * 0 with the last played and the oldest frame's timestamp in the out values;
 * RM_E_MODE for other sub-modes and mode 1, RM_E_TYPE for other modes,
 * RM_E_NODECODER for null. */
uint32_t RMAD_ClearAudioFrames(void* decoder, int mode, int subMode, uint64_t count, uint64_t* lastPlayed,
                               uint64_t* next);

/* Rate 0 plays; any other rate plays silence. 0, or RM_E_NOOBJECT. */
uint32_t RMAD_PCSetRate(void* decoder, int rate);

/* 1 pauses (silence, nothing consumed), anything else resumes. 0,
 * RM_E_NOTAVAILABLE without a device, RM_E_NOOBJECT for null. */
uint32_t RMAD_PCPause(void* decoder, int pause);

/* Kept process-wide and returned; nothing in the engine reads it. */
intptr_t RMAD_SetNetProtocolVersion(intptr_t version);

/* The one shared microphone capture object, opened on the first call and
 * counted; null when the capture device cannot be opened (that call is not
 * counted). Captured sound (20 ms per frame) goes to its jitter buffer. */
void* RM_OpenAudioCapture(void);

/* Lowers the count; the last close stops and frees the object. 1, or 0 for
 * null. */
int RM_CloseAudioCapture(void* capture);

/* Reads one captured frame into destination (*length bytes available; the
 * frame's byte count comes back in *length). 1, or 0 when nothing can be
 * read (fewer than 130 bytes buffered, prebuffering, bad arguments). */
int RM_ReadAudioBuffer(void* capture, unsigned char* destination, int* length);

/* Talk frames: "03wb", payload length L twice (16-bit little-endian), the
 * voice-engine frame of L bytes, and with the talk padding switch on zero
 * bytes up to a multiple of 8. Called on the capture thread; the bytes are
 * valid during the call only. timestamp: 0, 20, 40, ... per frame. */
typedef void (*RM_TalkCallback)(void* user, unsigned char* frame, int length, uint64_t timestamp);

/* Starts a talk encoder on the default microphone (8 kHz, 40 ms buffers) in
 * the codec the configured AudioEncFormat names. The parameter record (six
 * 32-bit values) is not read. Returns the encoder also when capture could not
 * start (it then never calls back); null only when memory is short. */
void* RM_OpenTalkEncode(const void* parameters, RM_TalkCallback callback, void* user);

/* Stops the encoder (no call back after it returns) and frees it: 0. */
int RM_CloseTalkEncode(void* encoder);

/* 1 while the encoder captures (it calls back), 0 for one whose capture could
 * not start (no microphone) and for a null or closed handle. */
int RM_TalkEncodeRunning(void* encoder);

#ifdef __cplusplus
}
#endif

#endif /* AUDIOENGINE_H */
