// Library version.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

#define LORQ_VERSION "0.1.0"

LORQ_API const char *lorq_getversion(void);

LORQ_END_DECLS
