// Creation of the library's temporary files.
#pragma once

#include <cstddef>
#include <cstdio>

// Creates a new empty file, readable and writable by its owner alone, in
// the directory $TMPDIR names (/tmp when it is unset or unusable), writes
// its name into `name` (`size` bytes) and returns its descriptor; -1 on
// failure (errno set).  The caller removes the name.
int lorq_tmpfile_create(char *name, size_t size);

// An anonymous temporary file for code that works on standard-library
// handles: created as above, its name removed at once, opened "w+b"; null
// on failure (errno set).
std::FILE *lorq_tmpfile_stdio();
