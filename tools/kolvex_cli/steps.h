/* kolvex-cli's runners: each command's exchange on the open port, and its result. */
#ifndef KOLVEX_CLI_STEPS_H
#define KOLVEX_CLI_STEPS_H

#include <stdint.h>

#include "options.h"

/* Runs one step and prints its result; returns the export's result (-1 for a failed check). */
int32_t run_step(options* o, const step* s);

#endif
