/* The cipher of the media messages: AES-256 in ECB mode, zero padding.
 *
 * A plain text of n bytes becomes p = ((n + 16) / 16) * 16 enciphered bytes:
 * the text, then 1 to 16 zero bytes (so 16 bytes become 32). Deciphering keeps
 * the padding; callers read the result as NUL-terminated text.
 *
 * The key is 32 bytes. Until aes_Set gives one, it is the 32 ASCII bytes
 * "qlixmediadefaultkey0123456789abc".
 *
 * Callers serialise their calls with one lock of their own; the library is safe
 * without it too (the key is guarded, each call has its own cipher context).
 *
 * Every function returns 0 on success or a negative AES_E_ code. On bad input
 * (AES_E_PARAM, AES_E_SPACE) nothing is written and the key is unchanged; when
 * the cipher itself fails (AES_E_CIPHER) the output is zero-filled.
 */
#ifndef AESLIB_H
#define AESLIB_H

#ifdef __cplusplus
extern "C" {
#endif

#define AES_E_CIPHER (-1) /* the cipher library failed */
#define AES_E_PARAM (-3)  /* null pointer, bad length, or a key not of 32 characters */
#define AES_E_SPACE (-4)  /* the output buffer is too small */

/* Enciphered length of n plain bytes, ((n + 16) / 16) * 16; AES_E_PARAM for a
 * negative n or one whose result would not fit an int. */
int aes_PaddedLength(int n);

/* Sets the key: key must be a NUL-terminated text of exactly 32 characters,
 * whose 32 bytes are the key. */
int aes_Set(const char* key);

/* Goes back to the default key. */
int aes_Reset(void);

/* Enciphers plain[0 .. plainLen-1] (plainLen >= 0; 0 gives one block of zeros).
 * *outLen: in, the size of out; out, the bytes written, aes_PaddedLength(plainLen).
 * AES_E_SPACE (and *outLen unchanged) when out is smaller than that. */
int aes_Encode(const char* plain, int plainLen, unsigned char* out, int* outLen);

/* Deciphers cipherLen bytes (a positive multiple of 16) into out, which holds
 * outSize bytes; writes exactly cipherLen bytes, padding included.
 * AES_E_SPACE when outSize < cipherLen. */
int aes_Decode(const unsigned char* cipher, int cipherLen, char* out, int outSize);

#ifdef __cplusplus
}
#endif

#endif /* AESLIB_H */
