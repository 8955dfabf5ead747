// The library's version string.
#include "lorq/lorq_version.h"

#ifndef LORQ_VERSION_STRING
#define LORQ_VERSION_STRING LORQ_VERSION
#endif

const char *lorq_getversion() { return LORQ_VERSION_STRING; }
