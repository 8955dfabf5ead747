// The table of formats, kept apart from the library's base so that the
// base includes no codec.
#pragma once

// Adds every codec to the format registry in the fixed order of the format
// ids (0 mif, 1 pnm, 2 bmp, 3 ras, 4 jp2, 5 jpc, 6 jpg, 7 pgx, 8 png,
// 9 tif), which is also the order of detection.
void lorq_formats_register();
