/* A C99 host of the decoders: the heat meter's frame as JSON. */
#include <VelmorDecode.h>
#include <stdio.h>

int main(void) {
    unsigned char frame[] = {0x68, 0x15, 0x15, 0x68, 0x08, 0x11, 0x72, 0x17, 0x58,
                             0x85, 0x06, 0x2D, 0x2C, 0x08, 0x04, 0x04, 0x00, 0x00,
                             0x00, 0x04, 0x06, 0xE7, 0x91, 0x00, 0x00, 0x00, 0x16};
    char out[2048];
    int errors = -1;
    int i;
    unsigned char sum = 0;
    /* The length byte 0x15 covers the 21 bytes at indexes 4 to 24. They add up to 0x370, so index
       25 takes 0x70. */
    for (i = 4; i < 4 + 0x15; ++i) sum = (unsigned char)(sum + frame[i]);
    frame[4 + 0x15] = sum;
    /* errors starts at -1, so a call that never sets it fails here too. */
    if (VelmorDecode_MbusFrame(frame, sizeof frame, VELMOR_DECODE_JSON, out, sizeof out, &errors) <=
            0 ||
        errors != 0)
        return 1;
    puts(out);
    return 0;
}
