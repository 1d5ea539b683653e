/* What kolvex-cli checks in a meter's reply before taking it as the reading asked for: a data
 * response, the identification of its long header against a selection, its access number. */
#ifndef KOLVEX_CLI_REPLY_CHECK_H
#define KOLVEX_CLI_REPLY_CHECK_H

#include <stddef.h>

/* The 8 bytes a secondary address is selected by: identity (BCD, least significant byte
 * first), manufacturer (2 bytes), version, medium. */
#define IDENTIFICATION_SIZE 8
/* Its first bytes: the identity number alone. */
#define IDENTITY_SIZE 4

/* 1 for the CI fields of a data response (72, 73, 76, 78, 7A). */
int reply_is_data_response(unsigned ci);

/* The identification of a reply's long header (CI 72, 76) into out; 0 when it has none. data
 * is the reply's user data as hex text. */
int reply_identification(unsigned ci, const char* data, unsigned char out[IDENTIFICATION_SIZE]);

/* The access number of a reply's long or short header; -1 when it has neither. */
int reply_access_number(unsigned ci, const char* data);

/* The longest secondary address as written: 16 hex digits. */
#define SECONDARY_TEXT_SIZE (2 * IDENTIFICATION_SIZE)

/* 1 when text is a secondary address as written: 8 identity digits (with wildcards F any),
 * optionally followed by the manufacturer's two bytes as sent, the version and the medium in 8
 * hex digits ("068558172D2C0804"; FF, FFFF for the manufacturer, any). */
int secondary_address_valid(const char* text, int wildcards);

/* The select data (16 hex digits) of a secondary address as written (or an 8-character mask of
 * identity digits): identity least significant byte first, the rest as written or, when not
 * given, left open. */
void select_data_of_mask(const char* mask, char out[2 * IDENTIFICATION_SIZE + 1]);

/* The 16 hex digits of an identification as written ("068558172D2C0804"). */
void secondary_text(const unsigned char id[IDENTIFICATION_SIZE], char out[SECONDARY_TEXT_SIZE + 1]);

/* 1 when the identification is one the select data (hex text: F nibbles of the identity and FF
 * bytes of the rest are wildcards) picks. */
int identification_matches(const unsigned char id[IDENTIFICATION_SIZE], const char* select_data);

/* The identity digits of an identification as text ("12345678"), then, when with_rest, its
 * manufacturer, version and medium ("12345678 KAM version 8 medium 04"). */
void identification_text(const unsigned char id[IDENTIFICATION_SIZE], int with_rest, char* out,
                         size_t cap);

#endif
