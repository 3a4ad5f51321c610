// Desktop notifications: an alert shown by the system's own notifier, started as a program with
// an argument vector and no shell. On macOS that is osascript running a fixed "on run argv"
// script, so the title and text travel as arguments and never become part of the AppleScript
// source; on Linux it is notify-send, when it is installed. The program is found through PATH and
// waited for only briefly: a notifier that hangs is killed. Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace lurvik::alerts {

enum class DesktopSystem { kMacOS, kLinux };

#ifdef __APPLE__
inline constexpr DesktopSystem kHostDesktop = DesktopSystem::kMacOS;
#else
inline constexpr DesktopSystem kHostDesktop = DesktopSystem::kLinux;
#endif

// The sentinel for a system without its notifier program (notify-send not installed).
const core::Error& ErrNoDesktopNotifier();

// The argument vector that shows title and text on system, program name first.
std::vector<std::string> DesktopCommand(DesktopSystem system, const std::string& title,
                                        const std::string& text);

class Desktop {
 public:
  static constexpr std::chrono::seconds kTimeout{5};

  explicit Desktop(DesktopSystem system = kHostDesktop, std::chrono::nanoseconds timeout = kTimeout)
      : system_(system), timeout_(timeout) {}

  // Shows the notification and waits for the notifier to end, at most the time-out or until ctx
  // ends (then it is killed). Fails with ErrNoDesktopNotifier when the program is not on PATH,
  // "<program>: exit status N" (or a signal) when it fails, and "<program>: did not finish" when
  // it had to be killed.
  core::Status Show(const core::Context& ctx, const std::string& title,
                    const std::string& text) const;

  DesktopSystem System() const { return system_; }

 private:
  const DesktopSystem system_;
  const std::chrono::nanoseconds timeout_;
};

}  // namespace lurvik::alerts
