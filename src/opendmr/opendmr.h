/* opendmr: DMR AMBE+2 (3600x2450) frames and our half-rate vocoder behind a
 * plain-function interface.
 *
 * A frame is 9 bytes, 72 channel bits, first bit in the most significant bit
 * of byte 0: interleaved, Golay-protected, C1 scrambled, as it stands in the
 * DMR burst. Speech is 160 signed 16-bit samples at 8 kHz per frame.
 *
 * Functions that take a handle refuse null arguments: they return 0 and
 * write nothing. Functions that return int give 1 on success.
 *
 * Threads: nothing here locks. One handle is used by one thread at a time;
 * distinct handles share no state. The bit functions have no state at all.
 */
#ifndef OPENDMR_OPENDMR_H_
#define OPENDMR_OPENDMR_H_

#ifdef __cplusplus
extern "C" {
#endif

typedef struct opendmr_decoder opendmr_decoder;
typedef struct opendmr_encoder opendmr_encoder;

/* Decoding. */

/* A new decoder in its initial state, or null when memory runs out. */
opendmr_decoder* opendmr_decoder_create(void);
/* Frees it; null is fine. */
void opendmr_decoder_destroy(opendmr_decoder* decoder);
/* Back to the state of a new decoder (no speech state from the last call
 * leaks into the next); null is fine. */
void opendmr_decoder_reset(opendmr_decoder* decoder);
/* Corrects and decodes one frame into 160 samples. A frame whose first
 * code word cannot be corrected repeats the last frame's speech; after three
 * in a row the speech is muted and the decoder starts over. `errors`
 * (optional) receives the error count, which is always 0. Returns 0 and
 * writes nothing when the decoder, the frame or the output is null. */
int opendmr_decode(opendmr_decoder* decoder, const unsigned char frame[9], short samples[160],
                   int* errors);
/* Plays the last frame's speech once more (a lost frame), continuing it
 * smoothly. Returns 0 and writes nothing when the decoder or the output is
 * null. */
int opendmr_decode_repeat(opendmr_decoder* decoder, short samples[160]);

/* Encoding (speech analysis and quantisation). */

/* A new encoder at +6 dB, its analysis primed; null when memory runs out. */
opendmr_encoder* opendmr_encoder_create(void);
/* Frees it; null is fine. */
void opendmr_encoder_destroy(opendmr_encoder* encoder);
/* A fresh analysis state at the stored gain, primed as at creation; null is
 * fine. */
void opendmr_encoder_reset(opendmr_encoder* encoder);
/* Input gain in dB, limited to -20..+20; null is fine. */
void opendmr_encoder_set_gain(opendmr_encoder* encoder, int gain_db);
/* Encodes 160 samples into one frame. Returns 0 and writes nothing when the
 * encoder, the input or the output is null. */
int opendmr_encode(opendmr_encoder* encoder, const short samples[160], unsigned char frame[9]);

/* Bit work. */

/* The 49 corrected parameter bits d[0..48] of a frame, one per byte. */
int opendmr_extract_voice_bits(const unsigned char frame[9], unsigned char bits[49]);
/* Packs 49 parameter bits (one per byte, only the lowest bit counts) into a
 * frame with its check bits, scrambling and interleave. */
int opendmr_pack_voice_bits(const unsigned char bits[49], unsigned char frame[9]);
/* to_bits set: the 72 frame bits into `bits`, one per byte, MSB of byte 0
 * first. to_bits clear: the 72 bits back into the 9 bytes. */
int opendmr_convert_frame(unsigned char frame[9], unsigned char bits[72], int to_bits);

/* "1.0.0" */
const char* opendmr_version(void);

#ifdef __cplusplus
}
#endif

#endif /* OPENDMR_OPENDMR_H_ */
