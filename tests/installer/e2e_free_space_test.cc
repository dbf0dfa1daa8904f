// The real installer in the sandbox with /usr/bin on file systems whose free
// space is out of the ordinary: ones that report no blocks at all (ramfs,
// tmpfs with size=0), which cannot say what is free and so stop no
// download, and ext4 with a reserve for root, of which a download takes at
// most half.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/installer_run.h"

namespace {

using test_support::client_path;
using test_support::install_scenario;
using test_support::Json;
using test_support::run_in_sandbox;
using test_support::SandboxOptions;
using test_support::SandboxRun;
using test_support::unverified_line;

constexpr long MiB = 1024 * 1024;

const std::string bulky_output = "\ntallowick bulky client: try-install\n";

// The 16 MiB bulky client (trusted by the test builds), made once.
const std::string& bulky_client() {
  static const std::string path = [] {
    const std::string dir = test_support::fresh_test_dir("free-space");
    const std::string file = dir + "/bulky-client-16";
    const std::string command =
        "'" + test_support::client_file("make-bulky") + "' 16 >'" + file + "'";
    return !dir.empty() && std::system(command.c_str()) == 0 ? file : "";
  }();
  return path;
}

TEST(SpaceOfUsrBin, WithoutBlockCountsTheClientInstalls) {
  ASSERT_FALSE(bulky_client().empty());
  for (const char* mount : {"-t ramfs ramfs", "-t tmpfs -o size=0 tmpfs"}) {
    SCOPED_TRACE(mount);
    SandboxOptions options;
    options.scenario =
        install_scenario("", {test_support::serve_file(bulky_client())});
    options.upper_mount = mount;
    // The file system under /usr/bin reports no blocks, free or taken.
    options.inspect = "echo \"blocks $(stat -f -c '%b %f %a' /usr/bin)\"\n" +
                      test_support::describe_paths({client_path});
    SandboxRun run = test_support::run_installer(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, bulky_output);
    auto state = run.inspected_by_key();
    EXPECT_EQ(state["blocks"], "0 0 0");
    EXPECT_EQ(state[client_path],
              "file 755 " + test_support::digest_of(bulky_client()));
  }
}

// An ext4 image of 800 MiB made with a reserve of 5 % (40 MiB) in the state
// directory, loop-mounted there, and /usr/bin an overlay again with its
// upper layer on it; all of its users' share is taken by a file before the
// run. statvfs then shows 56 MiB free to root alone: the 40 MiB and the
// 16 MiB that ext4 keeps for its own metadata (2 %, at most 4096 blocks),
// which root cannot take either. Root's download may take half of that,
// 28 MiB: the 16 MiB client fits in it; a 36 MiB body does not, and stops
// for want of space (a rule that saw no reserve would take all but the last
// 256 KiB, and the body would fit).
const std::string ext4_with_a_reserve = R"sh(set -e
fs=$SANDBOX_STATE/ext4
truncate -s 800M "$fs.image"
mkfs.ext4 -q -m 5 "$fs.image"
mkdir "$fs"
mount -o loop "$fs.image" "$fs"
mkdir "$fs/upper" "$fs/work"
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$fs/upper,workdir=$fs/work" /usr/bin
fallocate -l $(($(stat -f -c '%a*%S' /usr/bin))) /usr/bin/users-share
stat -f -c 'space %a %f %S' /usr/bin >"$SANDBOX_STATE/space"
)sh";

TEST(SpaceOfUsrBin, ADownloadTakesAtMostHalfOfRootsReserve) {
  ASSERT_FALSE(bulky_client().empty());
  struct Case {
    const char* what;
    Json download;
    std::string output;
  };
  const Case cases[] = {
      {"the client within half the reserve",
       test_support::serve_file(bulky_client()), bulky_output},
      {"a body beyond half the reserve", Json{{"body_size", 36 * MiB}},
       "\n" + unverified_line(
                  "download failed: not enough free space in /usr/bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxOptions options;
    options.scenario = install_scenario("", {c.download});
    options.setup = ext4_with_a_reserve;
    options.inspect =
        "cat \"$SANDBOX_STATE/space\"\n"
        "rm -f \"$SANDBOX_STATE/ext4.image\"\n";
    SandboxRun run = test_support::run_installer(options);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.stdout_bytes, c.output);
    // The setup left the users nothing and root its 56 MiB.
    unsigned long users = 1, root = 0, block = 0;
    ASSERT_EQ(std::sscanf(run.inspected_by_key()["space"].c_str(),
                          "%lu %lu %lu", &users, &root, &block),
              3);
    EXPECT_EQ(users, 0u);
    EXPECT_NEAR(static_cast<double>(root * block), 56.0 * MiB, 1.0 * MiB);
  }
}

}  // namespace
