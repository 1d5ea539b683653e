/*
 * Kolvex: the IEC serial link library.
 *
 * Plain C exports that open one serial port, switch an optical read-out head through DTR, RTS
 * and break, and exchange TC 176 link frames (FT 1.2 frames with meter-bus control codes) or
 * ZVEI read-out texts with a meter. Every export returns a signed 32-bit result, 0 for success
 * unless stated; nothing is thrown. Traced functions write a German trace block (Windows-1252)
 * to the debug output: the file named by KOLVEX_DEBUG_OUTPUT, "stderr", or the system log.
 *
 * One process-wide state and one port: call from one thread at a time. Records and buffers are
 * the caller's; the library keeps no pointer beyond a call. Order of use: InitCom, InitSchicht2,
 * optionally the head and opto functions, the exchanges, CloseCom.
 *
 * Port n is the device in the environment variable COMn when set, else /dev/ttyS(n-1).
 */
#ifndef KOLVEX_H
#define KOLVEX_H

#include <stdint.h>

#if defined(KOLVEX_BUILDING)
#define KOLVEX_API __attribute__((visibility("default")))
#else
#define KOLVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Port parameters for InitCom; only read. */
typedef struct ComPara {
    int32_t ComPort;  /**< port number n (device COMn) */
    int32_t BaudRate; /**< bits per second */
    int32_t ByteSize; /**< data bits per character */
    int32_t Parity;   /**< 0 none, 1 odd, 2 even, 3 mark, 4 space */
    int32_t StopBits; /**< 0 one, 1 one and a half, 2 two */
} ComPara;

/** Link options for InitSchicht2; only read. Timeout lies at byte offset 4. */
typedef struct InitPara {
    uint8_t A_Feld;  /**< slave address; 255 send without reply, 254 accept any address */
    uint8_t Mode;    /**< option bits 0..7 (protocol, order, transparent, delay, trace, FCB) */
    int32_t Timeout; /**< 0 means send only */
} InitPara;

/** Fields of a TC 176 reply, written by SendData in the framed mode. */
typedef struct SlavePara {
    uint8_t C_Feld;
    uint8_t A_Feld;
    uint8_t CI_Feld;
} SlavePara;

/* Port set-up and line control */

/** Opens and configures the port. 0 ok, 1 open failed, 2 settings text refused, 4 settings not applied. */
KOLVEX_API int32_t InitCom(const ComPara* para, const char* Reserve);
/** Signs the head off (when in head mode) and closes the port. 0 ok, 1 close failed or no port,
 *  2 300-baud setting failed, 3 writing "/" failed. The argument is ignored. */
KOLVEX_API int32_t CloseCom(int32_t reserved);
/** The open port's file descriptor, 0 when no port is open. */
KOLVEX_API int32_t GetCommHnd(void);
/** Head on (DTR on, RTS off) with a warm-up time in ms. -1 in opto mode, 0 ok, 1 no port, 2 settings failed. */
KOLVEX_API int32_t SetKopfOn(uint32_t warmupMs);
/** Head off: sign-off "/?!" at 300 7E1, then DTR off, RTS on, break. -1, 0, 1, 2 or 3. */
KOLVEX_API int32_t SetKopfOff(void);
/** Control line off: DTR off, RTS on, break. 0, 1 or 2. */
KOLVEX_API int32_t SetStLeitOff(void);
/** Opto mode: 0 off, 2 on with header before each TC 176 exchange, other values on. 0 off, 1 on, 2 failed. */
KOLVEX_API int32_t SwitchOpto(int32_t mode);
/** Sends the opto header (17 bytes 55 at 300 8N1) and restores the settings. 0, 2 or 3. */
KOLVEX_API int32_t SendOptoHeader(void);
/** Waits more than ms milliseconds; returns the milliseconds actually waited. */
KOLVEX_API uint32_t delaytime(uint32_t ms);

/* Link configuration */

/** Sets address, mode bits, time-out and (first character of Reserve) the repetition count.
 *  0 ok, 256 delay requested without an open port. */
KOLVEX_API int32_t InitSchicht2(const InitPara* para, const char* Reserve);
/** The library's version number, 6. */
KOLVEX_API int32_t GetDLLVersion(void);

/* Framed link services */

/** One exchange in the selected protocol. SDaten is hex text (TC 176 framed), a binary frame
 *  (TC 176 transparent) or request text (ZVEI modes, LenSDaten bytes). EDaten must hold 1201
 *  bytes. Results 0 to 13 (see the trace texts). */
KOLVEX_API int32_t SendData(uint32_t CI_Feld, const char* SDaten, uint32_t LenSDaten, char* EDaten,
                            SlavePara* slave, const char* Reserve);
/** Requests user data (short frame 5B/7B) and returns the reply's data as hex text in EDaten
 *  (room for twice the data length plus one); fields receives C, A, CI bytes and a zero byte
 *  when it holds a text of at least 3 characters. 0 to 5. */
KOLVEX_API int32_t RequestData(char* EDaten, char* fields);
/** Resets the slave's link (short frame 40) until it acknowledges with E5. 0 to 4. */
KOLVEX_API int32_t Normalize(int32_t reserved);

/* Direct exchanges and line monitor */

/** Sends a binary frame and collects one reply frame, echo removed. EDaten must hold 601 bytes.
 *  0 reply (or send only), 1 no port, 2 write failed, 3 nothing received, 4 only the echo. */
KOLVEX_API int32_t TC176_Direkt(const unsigned char* SDaten, uint32_t LenSDaten,
                                unsigned char* EDaten, uint32_t* LenEDaten);
/** Sends a ZVEI request text and collects the reply up to ETX and its block check character,
 *  switching to 1200/2400 baud as the identification announces. *LenEDaten: limit in, count out;
 *  EDaten must hold limit + 1 bytes. 0, 1, 2, 3, 4, 10, 11 or 12. */
KOLVEX_API int32_t ZVEI_Direkt(const char* SDaten, uint32_t LenSDaten, char* EDaten,
                               uint32_t* LenEDaten);
/** Captures the next frame on the line without sending. EDaten must hold 601 bytes.
 *  Number of bytes received, 256 without a port, 768 when nothing came. */
KOLVEX_API int32_t Get_Spy(unsigned char* EDaten, int32_t reserved);

/* Trace and codecs */

/** Writes the text unchanged to the debug output, whatever the trace switch. */
KOLVEX_API void OutputTrace(const char* text);
/** Row of a result table for a bit-coded result (shift flag: use the high byte). */
KOLVEX_API int32_t Index_Fehlertext(uint32_t code, int32_t shift);
/** Hex text to bytes; number of bytes written, 0 for odd length, empty text or a non-hex digit. */
KOLVEX_API int32_t Asciihex_Bin(const char* hex, unsigned char* out);
/** Bytes to upper-case hex text, two characters a byte, no terminator written. */
KOLVEX_API void Bin_AsciiHex(const unsigned char* bytes, uint32_t count, char* out);

#ifdef __cplusplus
}
#endif

#endif /* KOLVEX_H */
