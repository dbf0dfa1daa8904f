// Blocking every signal in the calling thread for a while.
#pragma once

#include <signal.h>

namespace base {

// Every signal blocked in this thread while it lives: a thread or a child
// started meanwhile begins with them all blocked, so that no handler of ours
// runs there. The mask before is restored at the end.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

  // The mask this thread had before.
  const sigset_t& saved() const { return saved_; }

 private:
  sigset_t saved_;
};

}  // namespace base
