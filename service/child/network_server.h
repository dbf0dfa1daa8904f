// The network child's own side: what it does from its fork to its end.
#pragma once

#include <sys/types.h>

namespace service {

// Reads the trust store, confines the process (service/sandbox/child_confinement.h)
// and tells the installer over `channel` whether that held; then makes the
// requests the installer asks for until the channel closes. Runs in the
// child that NetworkChild::start forked from `parent`.
void run_network_child(int channel, pid_t parent);

// Whether the child keeps standard error open (the test tree's hook writes
// its findings there); it keeps nothing else of the installer's.
bool network_child_keeps_standard_error();

#ifdef NETWORK_CHILD_TEST_HOOK
// The test tree only: what the confined child runs before each request it
// makes (the download's among them, while the installer's new file is
// open), in place of a parser that a hostile answer has taken over.
using NetworkChildHook = void (*)(pid_t parent);
void set_network_child_hook(NetworkChildHook hook);
#endif

}  // namespace service
