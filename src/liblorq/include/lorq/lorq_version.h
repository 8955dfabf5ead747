/// @file
/// Library version.
#pragma once

#include "lorq/lorq_export.h"

LORQ_BEGIN_DECLS

/// Version of these headers, "major.minor.patch".
#define LORQ_VERSION "0.1.0"

/// Returns the version of the library linked, "major.minor.patch" (static
/// text).
LORQ_API const char *lorq_getversion(void);

LORQ_END_DECLS
