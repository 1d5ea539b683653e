#define _POSIX_C_SOURCE 200809L

#include "trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool_text/text.h"

static const char* const program = "kolvex-cli";

static int trace_raw;
static char trace_path[64];
static long trace_offset;

static void trace_remove(void) {
    if (trace_path[0]) unlink(trace_path);
}

static int trace_start(void) {
    const char* dir = "/tmp";
    int fd;
    snprintf(trace_path, sizeof trace_path, "%s/kolvex-cli-trace-XXXXXX", dir);
    fd = mkstemp(trace_path);
    if (fd < 0) {
        trace_path[0] = '\0';
        return -1;
    }
    close(fd);
    atexit(trace_remove);
    return setenv("KOLVEX_DEBUG_OUTPUT", trace_path, 1);
}

void trace_set_up(int wanted, int raw) {
    /* The trace comes to standard error when asked, and is converted there on a terminal. Not
     * asked for and sent nowhere else, it is discarded: the library would otherwise fill the
     * system log with its parameter blocks on every run. */
    const char* env = getenv("KOLVEX_DEBUG_OUTPUT");
    trace_raw = raw;
    if (wanted || (env && !strcmp(env, "stderr") && isatty(STDERR_FILENO))) {
        if (trace_start() != 0) fprintf(stderr, "%s: cannot show the trace\n", program);
    } else if (!env || !*env) {
        setenv("KOLVEX_DEBUG_OUTPUT", "none", 1);
    }
}

void trace_relay(void) {
    FILE* in;
    char buf[4096];
    size_t n;
    if (!trace_path[0]) return;
    in = fopen(trace_path, "rb");
    if (!in) return;
    if (fseek(in, trace_offset, SEEK_SET) == 0) {
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            if (trace_raw)
                fwrite(buf, 1, n, stderr);
            else
                tool_cp1252_write_utf8(stderr, buf, n, 1);
            trace_offset += (long)n;
        }
    }
    fclose(in);
    fflush(stderr);
}
