// Start-up steps of the statically linked release executable, which carries
// its own glibc, c-ares and OpenSSL and so must not take up the target's
// OpenSSL configuration (its c-ares lookup order: ares_lookup_order.cc).
#pragma once

namespace installer {

// No OpenSSL configuration file is ever read. To be called first in main,
// before any use of OpenSSL.
void prepare_static_runtime();

}  // namespace installer
