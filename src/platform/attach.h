// The application's choice of what stands behind the link (the velk_link_* calls).
#pragma once

#include "velk/velk.h"

namespace velk::platform {

// 1 attached, 0 cannot open the image (missing, not an image, or in use).
int AttachSimulator(const char* image_path);
// 1 attached, 0 no such device (or no USB support in this build).
int AttachUsb(int vendor_id, int product_id);
// 1 created, 0 not.
int CreateSimulatorImage(const char* image_path, int chip_count, const unsigned char* ids,
                         const unsigned short* bad_blocks, int bad_count);

// Why the host could not keep the attached image's data (its disk full, say); "" when
// it could. Valid until the next call.
const char* SimulatorHostError();

// 1 filled, 0 cannot read the image.
int ReadSimulatorStats(const char* image_path, velk_sim_stats* out);

}  // namespace velk::platform
