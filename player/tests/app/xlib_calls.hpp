// Xlib's own calls, for a client of the test's that holds the server (a
// grab).
#pragma once

extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XGrabServer(_XDisplay* display);
int XUngrabServer(_XDisplay* display);
int XSync(_XDisplay* display, int discard);
int XCloseDisplay(_XDisplay* display);
}
