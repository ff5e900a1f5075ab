/*
 * What a program that links the modem-line shim (modem_lines_shim.c) may do
 * with the simulated lines: set them, and watch every modem request.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the simulated lines (TIOCM_* bits). */
void qor_modem_lines_reset(int lines);

/* Called for each modem request on a pseudo-terminal slave, after it has been
 * answered, with the bits passed (TIOCMGET: those returned); one call at a
 * time. NULL (the default) watches nothing. Set it before the first request. */
extern void (*qor_modem_lines_observer)(unsigned long request, int bits);

#ifdef __cplusplus
}
#endif
