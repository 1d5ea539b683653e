/* A host that opens port 7 (COM7) with InitCom and returns from main without CloseCom, as a
 * script that simply ends does. Exit status 0 when the port opened. */

#include <stdio.h>

#include "Kolvex.h"

int main(void) {
    const ComPara para = {7, 2400, 8, 0, 0};
    const int32_t r = InitCom(&para, NULL);
    if (r != 0) {
        char why[256];
        Kolvex_LastErrorText(why, sizeof why);
        fprintf(stderr, "InitCom %d: %s\n", (int)r, why);
        return 3;
    }
    return 0;
}
