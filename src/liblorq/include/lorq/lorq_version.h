#pragma once

#define LORQ_VERSION "0.1.0"

const char *lorq_getversion();
