// Colour management: profiles, transforms and colour-space conversion.
// (Only the operations the image model needs are declared so far.)
#pragma once

#include "lorq/lorq_image.h"

lorq_cmprof_t *lorq_cmprof_createfromclrspc(lorq_clrspc_t clrspc);
lorq_cmprof_t *lorq_cmprof_copy(const lorq_cmprof_t *prof);
void lorq_cmprof_destroy(lorq_cmprof_t *prof);

// Returns a new image holding `image` converted to the colour space of
// `outprof`, or null.
lorq_image_t *lorq_image_chclrspc(lorq_image_t *image, lorq_cmprof_t *outprof, int intent);
