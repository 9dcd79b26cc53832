/* The WAV recorder: one file of 16-bit PCM, 8 kHz, mono per handle, fed the
 * audio frame records of a stream and converting them with the PCM converter.
 *
 * The RIFF and data sizes in the header are rewritten after every frame, so the
 * file is a valid WAV file whenever the writing process stops between frames.
 * An existing file is never overwritten: pcmr_Create then fails (null) and
 * says so on the debug output.
 */
#ifndef WAVTAPE_H
#define WAVTAPE_H

#ifdef __cplusplus
extern "C" {
#endif

struct OCX_BASECONFIG;
struct MediaFrameRecord;

#define PCMR_E_NO_OBJECT 0x80060000u  /* null handle or frame record */
#define PCMR_E_NOT_AUDIO 0x80F00002u  /* the record is not an audio frame (type 3); ignored */
#define PCMR_E_CONVERT 0x80FF0000u    /* the frame could not be converted; dropped */
#define PCMR_E_WRITE 0x80030001u      /* the file could not be written; the header keeps the last whole frame */
#define PCMR_E_FULL 0x80030002u       /* the file has reached the 4 GiB a WAV file can describe */

/* Hands the base configuration to the PCM converter (au2p_Init); its result. */
int pcmr_Init(const struct OCX_BASECONFIG* config);

/* Creates the file (a path X:/... resolves through the drive map; missing
 * folders are created) with an empty data chunk. Null when the path is null or
 * empty, the file exists already, or it cannot be created. */
void* pcmr_Create(const char* path);

/* Converts one audio frame record (data after its header length, payload
 * length bytes, its codec) and appends the PCM. 0 or a PCMR_E_ code. */
int pcmr_InputStream(void* recorder, const struct MediaFrameRecord* frame);

/* Closes the file and frees the handle: 0, or PCMR_E_NO_OBJECT for null. */
int pcmr_End(void* recorder);

#ifdef __cplusplus
}
#endif

#endif /* WAVTAPE_H */
