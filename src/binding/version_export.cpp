// The library's version text, so that a host can tell which build it loaded.

#include "qor_pos_sdk.h"

const char* QOR_GetVersion(void) { return QOR_POS_SDK_VERSION_STRING; }
