// The simulated kernel's configuration file, read by the load tool at every
// load so that a driver restart brings the kernel back as it was set up
// (its watched folders above all), not bare.
//
//   # comment
//   watch /srv/incoming        real accesses to files in this folder
//   watch-mount /home          every file on the mount holding this path
//   log /var/log/qxksimd.log   the kernel log ("-" for standard error)
//   clock-rate 1               kernel time runs this many times faster
//
// One key and one value a line; the value is the rest of the line, so a
// path may hold spaces. Paths are absolute.
#pragma once

#include <string>
#include <vector>

namespace kpi::sim {

// $QXKSIM_CONFIG, else /etc/qxksimd.conf.
std::string ConfigPath();

// The simulator's command-line arguments that `text` asks for, in order;
// false with `*error` ("line N: reason") on the first bad line.
bool ParseSimConfig(const std::string& text, std::vector<std::string>* args, std::string* error);

// Reads and parses the file at `path`. A file that does not exist is an
// empty configuration when `optional`; a file others may write is refused,
// since it decides what root's kernel checks.
bool LoadSimConfig(const std::string& path, bool optional, std::vector<std::string>* args, std::string* error);

}  // namespace kpi::sim
