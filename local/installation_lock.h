// Taking turns with other installers on the same host.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/fixed_names.h"
#include "base/unique_fd.h"

namespace local {

// Where installers on this host take turns: "/run/tallowick", a directory
// that only root can open, made by the first installer that needs it.
inline constexpr std::string_view run_directory_prefix = "/run/";
inline constexpr std::string_view lock_directory =
    base::Joined<run_directory_prefix, base::client_name_stem>::value;

// How often a waiting installer tries the lock again.
inline constexpr std::chrono::milliseconds lock_poll_interval{100};

// An exclusive lock (flock) on a directory that only root can open, so
// that a second installer run at the same moment waits until this one has
// put its client in place and started it. Without it, the other run could
// rename its new file, not yet executable, over the client between this
// run's permission change and its start of the client.
//
// flock needs nothing but an open descriptor, and a read-only one will do,
// so a lock on anything that other users can open (the client's directory,
// say) would let any of them stall every run. This directory is made mode
// 0700 by root and used only when it is a real directory (no symbolic link)
// owned by root that no one else may enter, in a parent owned by root that
// no one else may write to; no process without root's rights can then open
// it, let alone lock it.
//
// Where that cannot be had (no such parent, a directory someone else made,
// an installer without root's rights), the run goes on without the lock:
// runs at the same moment then race as they would without it, which is
// better than a lock that anyone could hold.
//
// The lock is taken with LOCK_NB, tried again every lock_poll_interval;
// when another installer still holds it after `wait`, the run gives up.
// The descriptor is close-on-exec, so that no child holds the lock.
class InstallationLock {
 public:
  enum class State {
    held,         // This run holds the lock.
    busy,         // Another holder kept it for the whole wait.
    unavailable,  // No lock that only root can hold: the run goes on.
    released,     // Held, then let go.
  };
  // Why the lock was unavailable, for the tests.
  enum class Reason {
    none,
    parent_unusable,     // The parent is missing, not root's or writable.
    directory_unusable,  // Not a directory, a link, not root's or not 0700.
    open_failed,         // `error` says why (EACCES for a non-root run).
    lock_failed,         // flock failed other than with EWOULDBLOCK.
  };

  // Takes the lock in `directory` (made when missing), waiting at most
  // `wait` for another holder.
  InstallationLock(const std::string& directory,
                   std::chrono::milliseconds wait);
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  State state() const { return state_; }
  Reason reason() const { return reason_; }
  int error() const { return error_; }
  // True when another installer kept the lock for the whole wait.
  bool busy() const { return state_ == State::busy; }

  // Lets the next run go on; the destructor does the same.
  void release();

 private:
  base::UniqueFd fd_;
  State state_ = State::unavailable;
  Reason reason_ = Reason::none;
  int error_ = 0;
};

}  // namespace local
