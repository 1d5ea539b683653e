#define _POSIX_C_SOURCE 200809L

#include "reply_check.h"

#include <stdio.h>
#include <string.h>

#include "tool_text/text.h"

#define CI_LONG_HEADER 0x72
#define CI_FIXED_STRUCTURE 0x73
#define CI_LONG_HEADER_MSB 0x76
#define CI_NO_HEADER 0x78
#define CI_SHORT_HEADER 0x7A
#define LONG_HEADER_SIZE 12
#define ACCESS_NUMBER_AT 8

int reply_is_data_response(unsigned ci) {
    return ci == CI_LONG_HEADER || ci == CI_FIXED_STRUCTURE || ci == CI_LONG_HEADER_MSB ||
           ci == CI_NO_HEADER || ci == CI_SHORT_HEADER;
}

/* Byte i of hex text, -1 past its end or on a bad digit. */
static int byte_at(const char* hex, size_t i) {
    int hi, lo;
    if (strlen(hex) < 2 * i + 2) return -1;
    hi = tool_hex_digit((unsigned char)hex[2 * i]);
    lo = tool_hex_digit((unsigned char)hex[2 * i + 1]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
}

int reply_identification(unsigned ci, const char* data, unsigned char out[IDENTIFICATION_SIZE]) {
    size_t i;
    if (ci != CI_LONG_HEADER && ci != CI_LONG_HEADER_MSB) return 0;
    if (byte_at(data, LONG_HEADER_SIZE - 1) < 0) return 0;
    for (i = 0; i < IDENTIFICATION_SIZE; ++i) out[i] = (unsigned char)byte_at(data, i);
    return 1;
}

int reply_access_number(unsigned ci, const char* data) {
    if (ci == CI_LONG_HEADER || ci == CI_LONG_HEADER_MSB) {
        if (byte_at(data, LONG_HEADER_SIZE - 1) < 0) return -1;
        return byte_at(data, ACCESS_NUMBER_AT);
    }
    return ci == CI_SHORT_HEADER ? byte_at(data, 0) : -1;
}

int secondary_address_valid(const char* text, int wildcards) {
    const size_t n = strlen(text);
    size_t k;
    if (n != 8 && n != SECONDARY_TEXT_SIZE) return 0;
    for (k = 0; k < n; ++k) {
        const int d = tool_hex_digit((unsigned char)text[k]);
        /* Identity digits are decimal, F their wildcard; the rest is any hex. */
        if (d < 0 || (k < 8 && d > 9 && !(wildcards && d == 0xF))) return 0;
    }
    return 1;
}

static char upper(char c) {
    return c >= 'a' && c <= 'f' ? (char)(c - 'a' + 'A') : c;
}

void select_data_of_mask(const char* mask, char out[2 * IDENTIFICATION_SIZE + 1]) {
    int i;
    for (i = 0; i < 4; ++i) {
        out[2 * i] = upper(mask[6 - 2 * i]);
        out[2 * i + 1] = upper(mask[7 - 2 * i]);
    }
    if (strlen(mask) == SECONDARY_TEXT_SIZE)
        for (i = 8; i < SECONDARY_TEXT_SIZE; ++i) out[i] = upper(mask[i]);
    else
        memcpy(out + 8, "FFFFFFFF", 8);
    out[SECONDARY_TEXT_SIZE] = '\0';
}

void secondary_text(const unsigned char id[IDENTIFICATION_SIZE],
                    char out[SECONDARY_TEXT_SIZE + 1]) {
    snprintf(out, SECONDARY_TEXT_SIZE + 1, "%02X%02X%02X%02X%02X%02X%02X%02X", id[3], id[2], id[1],
             id[0], id[4], id[5], id[6], id[7]);
}

int identification_matches(const unsigned char id[IDENTIFICATION_SIZE], const char* select_data) {
    size_t i;
    for (i = 0; i < IDENTIFICATION_SIZE; ++i) {
        const int want = byte_at(select_data, i);
        if (want < 0) return 0;
        if (i < 4) {
            /* Identity digits: each F nibble matches any digit. */
            if ((want >> 4) != 0xF && (want >> 4) != id[i] >> 4) return 0;
            if ((want & 0xF) != 0xF && (want & 0xF) != (id[i] & 0xF)) return 0;
        } else if (i == 4 || i == 5) {
            /* The manufacturer is one field: FF FF leaves it open. */
            const int other = byte_at(select_data, i == 4 ? 5 : 4);
            if (!(want == 0xFF && other == 0xFF) && want != id[i]) return 0;
        } else if (want != 0xFF && want != id[i]) {
            return 0;
        }
    }
    return 1;
}

void identification_text(const unsigned char id[IDENTIFICATION_SIZE], int with_rest, char* out,
                         size_t cap) {
    const unsigned m = (unsigned)id[4] | (unsigned)id[5] << 8;
    char maker[4];
    int k;
    for (k = 0; k < 3; ++k) {
        const unsigned letter = (m >> (10 - 5 * k)) & 0x1F;
        maker[k] = (char)(letter >= 1 && letter <= 26 ? '@' + letter : '?');
    }
    maker[3] = '\0';
    if (with_rest)
        snprintf(out, cap, "%02X%02X%02X%02X %s version %u medium %02X", id[3], id[2], id[1], id[0],
                 maker, id[6], id[7]);
    else
        snprintf(out, cap, "%02X%02X%02X%02X", id[3], id[2], id[1], id[0]);
}
