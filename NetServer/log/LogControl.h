// The operator's log settings for the whole process, fixed when the first
// server is created, and the installation of the default file logger that
// follows them.
//
// Until then a host that cannot set environment variables may replace them
// with Override; the first server's constructor settles them (from the
// override, else from the environment) and they never change afterwards,
// so the network threads read them without a lock.
#pragma once

#include <atomic>
#include <cstddef>

#include "NetServer/log/LogSettings.h"
#include "NetServer/platform/Mutex.h"

namespace NetServer {

class LogControl {
 public:
  // The one holder, created on the first call. Thread safe.
  static LogControl& Instance();

  // Uses `settings` instead of the environment. Returns false, changing
  // nothing, once the settings are settled (a server exists). Calling it
  // again before that replaces the earlier override. Thread safe.
  bool Override(const LogSettings& settings) NETSERVER_EXCLUDES(mutex);

  // The settings that would apply if they were settled now: the override,
  // else the environment's (what cannot be read there is reported on
  // standard error the first time it is read). Settles nothing; a host
  // setting one control at a time reads these, changes one field and passes
  // them to Override. Thread safe.
  LogSettings Proposed() NETSERVER_EXCLUDES(mutex);

  // Settles the settings (reading the environment unless overridden; a
  // relative folder is made absolute against the current working
  // directory) and, unless the log is off, installs the default file logger
  // when none is installed. The default folder (no folder named) that
  // cannot be made or is refused gives way, once and said on standard
  // error, to <user's state folder>/netserver (platform::UserStateDir); a
  // folder the operator named never does. Never throws: a logger that
  // cannot be made is reported on standard error and the library runs
  // without one. Called by every server's constructor. Thread safe.
  void InstallDefaultLog() NETSERVER_EXCLUDES(mutex);

  // Whether the per-message Recv/Send lines are written. Thread safe; true
  // until settled.
  bool PerMessageLines() const { return perMessageLines.load(std::memory_order_relaxed); }

  // Bytes of message text a Recv/Send line shows at most. Thread safe;
  // LogSettings::kWholeBody until settled.
  std::size_t BodyLimit() const { return bodyLimit.load(std::memory_order_relaxed); }

  LogControl(const LogControl&) = delete;
  LogControl& operator=(const LogControl&) = delete;

 private:
  LogControl() = default;
  LogSettings FromEnvironmentLocked() NETSERVER_REQUIRES(mutex);
  std::string DefaultRootLocked() NETSERVER_REQUIRES(mutex);

  // Held while the default logger is made and installed too; the locks its
  // construction takes belong to objects no other thread sees yet.
  Mutex mutex;
  bool settled NETSERVER_GUARDED_BY(mutex) = false;
  bool overridden NETSERVER_GUARDED_BY(mutex) = false;
  bool reportedFailure NETSERVER_GUARDED_BY(mutex) = false;
  // The environment's problems went to standard error.
  bool reportedEnvironment NETSERVER_GUARDED_BY(mutex) = false;
  LogSettings settings NETSERVER_GUARDED_BY(mutex);
  // The folder of the dated folders, chosen when the first logger is made.
  std::string root NETSERVER_GUARDED_BY(mutex);
  // Copies for the network threads, written once when settled (before the
  // first server's threads exist).
  std::atomic<bool> perMessageLines{true};
  std::atomic<std::size_t> bodyLimit{LogSettings::kWholeBody};
};

}  // namespace NetServer
