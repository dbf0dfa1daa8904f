#include "service/protocol/endpoints.h"

#include <gtest/gtest.h>

namespace {

TEST(Endpoints, FormTheInfoAndDownloadUrls) {
  EXPECT_EQ(service::info_url("svc.example", "vorlane"),
            "https://svc.example/APIV5/getinfo?key=vorlane");
  EXPECT_EQ(service::download_url("svc.example", "vorlane"),
            "http://svc.example/APIV5/elfGo/vorlane/tallowickvrl?key=vorlane");
  EXPECT_EQ(service::signature_url("svc.example", "vorlane"),
            "http://svc.example/APIV5/elfGo/vorlane/tallowickvrl.minisig"
            "?key=vorlane");
}

}  // namespace
