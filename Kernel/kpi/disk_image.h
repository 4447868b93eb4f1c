// Disk images as the simulated kernel knows them: a loop device's backing
// file stands for the image path that the I/O registry gives for a disk
// image's BSD device.
#pragma once

#include <string>

namespace kpi {

// The backing file of BSD device `name` (such as "loop3"), or empty when it
// is no disk image. Read from <sysfs root>/block/<name>/loop/backing_file.
std::string DiskImagePathForDevice(const std::string& name);

// Where the sysfs tree is (default "/sys"); tests point it at a folder.
void SetSysfsRoot(const std::string& root);

}  // namespace kpi
