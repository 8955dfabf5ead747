// Process-wide debug level and diagnostic output.
#pragma once

#include <cstddef>
#include <cstdio>

extern int lorq_dbglevel;

int lorq_setdbglevel(int level);
int lorq_getdbglevel();

// Prints to standard error; returns the number of characters printed.
int lorq_eprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Hex dump: lines "%04x:" followed by " %02x" per byte, 16 bytes a line.
int lorq_memdump(FILE *out, const void *data, size_t len);
