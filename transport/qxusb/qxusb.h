/*
 * The one entry the program needs beyond stock libusb-1.0: a printf-style log
 * function for the library's own messages.
 *
 * libusb_set_lprintf keeps the function and installs a process-wide libusb log
 * callback that hands every library message to it as
 *     fn(level, "%s", text)
 * with libusb's levels mapped to the logger's 1 (error), 2 (warning),
 * 3 (info) and 5 (debug). The library's text is only ever an argument, never a
 * format. A null function drops the library's messages.
 *
 * libusb filters its messages per context before the callback sees them, so
 * every context made after libusb_init needs qxusb_set_log_level as well.
 */
#ifndef TRANSPORT_QXUSB_QXUSB_H
#define TRANSPORT_QXUSB_QXUSB_H

#include <libusb.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*libusb_lprintf_fn)(int level, const char* format, ...);

void libusb_set_lprintf(libusb_lprintf_fn fn);

/*
 * Lets the messages of `ctx` through up to the logger level `maxLevel` (1-5;
 * 0 or less lets none through). No effect while no function is set.
 */
void qxusb_set_log_level(libusb_context* ctx, int maxLevel);

/* The logger level (1-5) that a libusb level maps to. */
int qxusb_map_level(int libusbLevel);

#ifdef __cplusplus
}
#endif

#endif /* TRANSPORT_QXUSB_QXUSB_H */
