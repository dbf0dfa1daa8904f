// The download's whole time limit, alone in its file: a test installer
// links a definition of its own in place of this one.
#include "service/download/download.h"

namespace service {

// Half an hour: a client of 16 MiB arrives within it down to about 9 KiB/s,
// one of 2 MiB down to the low-speed limit's 1 KiB/s.
const std::chrono::seconds download_time_limit{30 * 60};

}  // namespace service
