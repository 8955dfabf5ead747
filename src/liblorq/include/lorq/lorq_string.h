#pragma once

char *lorq_strdup(const char *s);
