// The download time limit of the tests' short-limit installer, linked in
// place of service/download/download_time_limit.cc.
#include "service/download/download.h"

namespace service {

const std::chrono::seconds download_time_limit{SHORT_DOWNLOAD_SECONDS};

}  // namespace service
