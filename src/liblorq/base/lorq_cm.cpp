// Placeholder until colour management is built: no profiles can be made.
#include "lorq/lorq_cm.h"

lorq_cmprof_t *lorq_cmprof_createfromclrspc(lorq_clrspc_t) { return nullptr; }
lorq_cmprof_t *lorq_cmprof_copy(const lorq_cmprof_t *) { return nullptr; }
void lorq_cmprof_destroy(lorq_cmprof_t *) {}
lorq_image_t *lorq_image_chclrspc(lorq_image_t *, lorq_cmprof_t *, int) { return nullptr; }
