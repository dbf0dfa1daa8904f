// The installer's TLS and cryptography are its own: no OpenSSL configuration
// file of the host's (OPENSSL_CONF, the default openssl.cnf and what it
// includes) changes them, in any build.
#pragma once

namespace installer {

// Settles that no OpenSSL configuration file is ever read. To be called
// first in main, before any use of OpenSSL.
void read_no_openssl_configuration();

}  // namespace installer
