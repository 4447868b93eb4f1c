// The power-source estimate of remaining time, with the two special values
// of the macOS power-source interface, read here from the kernel's power
// supply class.
#pragma once

#include <string>

namespace tavro::compat {

// On external power: no limit.
inline constexpr double kTimeRemainingUnlimited = -2.0;
// On battery, the estimate is still being computed.
inline constexpr double kTimeRemainingUnknown = -1.0;

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  // kTimeRemainingUnlimited, kTimeRemainingUnknown or seconds left.
  virtual double TimeRemainingEstimate() = 0;
};

// Reads /sys/class/power_supply (or a fixture folder). Only a system battery
// that reports "Discharging" while no external supply is online counts as
// running on battery; every state that cannot be told means external power.
class SysfsPowerSource : public PowerSource {
 public:
  explicit SysfsPowerSource(std::string root = "/sys/class/power_supply") : root_(std::move(root)) {}
  double TimeRemainingEstimate() override;

 private:
  std::string root_;
};

class FakePowerSource : public PowerSource {
 public:
  explicit FakePowerSource(double estimate = kTimeRemainingUnlimited) : estimate(estimate) {}
  double estimate;
  double TimeRemainingEstimate() override { return estimate; }
};

}  // namespace tavro::compat
