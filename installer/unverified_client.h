// The line that ends a run in which no trusted client could be run, and the
// reason it gives, in the installer's own words. Every such wording lives
// here.
#pragma once

#include <string>

#include "local/client_installation.h"

namespace installer {

// Why no trusted client was run, in a few words: the download's failure
// (or why its body was refused), else why the file at the client path was.
std::string unverified_client_reason(const local::InstallResult& result);

// "The client executable could not be verified (REASON); it was not
// installed or run."
std::string unverified_client_message(const local::InstallResult& result);

}  // namespace installer
