/* Debug lines for a person watching the screen. Each text goes to the debug
 * output; when the marker file "c:\screenmsg.dat" exists it is also painted on
 * one of fifteen rows at the top of the desktop. Both return -1 for a null text
 * or without the marker, otherwise non-zero when the line was painted. */
#ifndef QLIX_DEBUGSCREEN_H
#define QLIX_DEBUGSCREEN_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int dbgsm_outmsgA(const char* text);
__attribute__((visibility("default"))) int dbgsm_outmsgW(const wchar_t* text);

#ifdef __cplusplus
}
#endif

#endif
