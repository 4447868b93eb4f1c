/*
 * Finds a loop device's backing file by reading one line under a settable sysfs root, whose string
 * is shared and copied under a mutex.
 */
#include "Kernel/kpi/disk_image.h"

#include <fstream>
#include <mutex>

namespace kpi {
namespace {
std::mutex g_mu;
std::string& Root() {
  static std::string root = "/sys";
  return root;
}
}  // namespace

void SetSysfsRoot(const std::string& root) {
  std::lock_guard<std::mutex> l(g_mu);
  Root() = root;
}

std::string DiskImagePathForDevice(const std::string& name) {
  // The name must stay a single path component: "../x" would leave the block folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return "";
  std::string root;
  {
    std::lock_guard<std::mutex> l(g_mu);
    root = Root();
  }
  std::ifstream in(root + "/block/" + name + "/loop/backing_file");
  std::string path;
  if (!in || !std::getline(in, path)) return "";
  return path;
}

}  // namespace kpi
