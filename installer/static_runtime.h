// Start-up steps of the statically linked release executable, which carries
// its own glibc and OpenSSL and so must not take up the target's name-service
// modules or OpenSSL configuration.
#pragma once

namespace installer {

// Host names are looked up in /etc/hosts and then DNS only, with the lookups
// built into the executable, whatever the target's nsswitch.conf names; and
// no OpenSSL configuration file is ever read. To be called first in main,
// before any host lookup or use of OpenSSL.
void prepare_static_runtime();

}  // namespace installer
