/* The AVI writer: frame records of one stream into an AVI file with one H.264
 * video stream ("00dc" chunks, stored as they come) and one 8 kHz, 16-bit mono
 * PCM audio stream ("01wb" chunks, converted by the PCM converter).
 *
 * The file is written as NAME.avi.tmp and becomes NAME.avi at avi_End. Nothing
 * that exists is ever replaced: avi_Create fails when the temporary name is
 * taken, and when the final name is taken at the end the temporary file stays
 * and a debug line says so. The header on disk has zero counts and no index
 * until avi_End completes it, so a file left by a crash keeps its .tmp name.
 *
 * A writer belongs to one thread at a time; different writers may be used
 * from different threads at once.
 */
#ifndef AVIWRITER_H
#define AVIWRITER_H

#ifdef __cplusplus
extern "C" {
#endif

struct OCX_BASECONFIG;
struct MediaFrameRecord;

#define AVI_E_NO_OBJECT 0x80060000u  /* null handle, record or configuration */
#define AVI_E_NO_VIDEO 0x80040002u   /* avi_End: no video frame written; the file is deleted */
#define AVI_E_TYPE 0x80F00002u       /* frame type other than 0-3 (control frames): ignored */
#define AVI_E_FRAME 0x80040010u      /* null data, payload length <= 0 or above AVI_MAX_FRAME_BYTES: refused */
#define AVI_E_WAIT_KEY 0x80040011u   /* no key frame (type 0) written yet: not written */
#define AVI_E_CONVERT 0x80040012u    /* audio the PCM converter refused: dropped */
#define AVI_E_PICTURE 0x80040013u    /* the first key frame gives no picture size: dropped */
#define AVI_E_FULL 0x80040014u       /* the file would pass the 4 GiB a RIFF header can describe: dropped */
#define AVI_E_WRITE 0x80040015u      /* write error: the frame is dropped (the file stays consistent);
                                        at avi_End the file could not be finished and keeps its .tmp name */

/* The longest payload a record may claim; more is taken for a damaged record. */
#define AVI_MAX_FRAME_BYTES (16 * 1024 * 1024)

/* Copies the base configuration and hands it to the PCM converter (au2p_Init);
 * makes sure the picture decoder is initialised. 0, or AVI_E_NO_OBJECT for
 * null (the previous copy stays). */
int avi_Init(const struct OCX_BASECONFIG* config);

/* Creates a writer and its file. The path ("X:/..." resolves through the drive
 * map) must contain '/' or '\\'; missing folders are created. A file name
 * without '.', or whose text from its first '.' on is not ".avi" (any case),
 * gets ".avi" appended: "x" -> "x.avi", "x.mp4" -> "x.mp4.avi". Null for a
 * null or empty path, a path without separator, an unmapped drive, folders
 * that cannot be created, an existing NAME.avi.tmp, or a file that cannot be
 * created. */
void* avi_Create(const char* path);

/* Writes one frame record: data = pData + nHeadLen, nPayloadLen bytes.
 * Until the first key frame (type 0) is written every other frame is left
 * out. Video (types 0-2) is stored as it is; the first key frame is decoded
 * once for the picture size. Audio (type 3) is converted with the record's
 * codec. 0 when written, otherwise an AVI_E_ code and nothing was written. */
int avi_InputStream(void* writer, const struct MediaFrameRecord* frame);

/* Finishes the file (index, completed header), renames it to its final name
 * and destroys the writer. 0 when the file was kept (also when the final name
 * was taken and the .tmp file stays), AVI_E_NO_VIDEO when it held no video
 * frame and was deleted, AVI_E_WRITE when it could not be finished (kept as
 * .tmp), AVI_E_NO_OBJECT for null. */
int avi_End(void* writer);

#ifdef __cplusplus
}
#endif

#endif /* AVIWRITER_H */
