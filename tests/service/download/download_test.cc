// downloadFile against the local service, run inside the test sandbox.
//
// The binary enters a mount namespace of its own and mounts a tmpfs over its
// scratch directory, so every destination it writes lives in memory that no
// other process sees. $DOWNLOAD_TEST_STATE names the sandbox's state
// directory: the scratch directory lives there and the service's log is read
// from there. The binary has a sync_file_range() of its own, which notes
// where each write-back is started and then starts it.
#include "service/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/free_space.h"
#include "base/replacement_file.h"
#include "build_settings.h"
#include "tests/local/process/forked_run.h"
#include "tests/local/process/refused_system_calls.h"
#include "tests/support/scratch_space.h"
#include "tests/support/service_log.h"

// The write-backs started, and the thread that writes the file.
std::vector<std::string> write_backs;
std::mutex write_backs_mutex;
std::thread::id writing_thread;

// This executable's own: notes each call on a new file of the scratch
// space, then makes it.
extern "C" int sync_file_range(int fd, off_t offset, off_t bytes,
                               unsigned int flags) {
  std::string call = std::to_string(offset) + "+" + std::to_string(bytes) +
                     (flags == SYNC_FILE_RANGE_WRITE ? " (not waited for)"
                                                     : " (other flags)");
  call += std::this_thread::get_id() == writing_thread
              ? ", by the writing thread"
              : ", off the writing thread";
  {
    std::lock_guard<std::mutex> lock(write_backs_mutex);
    write_backs.push_back(std::move(call));
  }
  return static_cast<int>(
      ::syscall(SYS_sync_file_range, fd, offset, bytes, flags));
}

namespace {

// Every request of these tests is made in this process.
service::InProcessRequests in_process;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Names = std::set<std::string>;

std::string state_dir() {
  const char* dir = std::getenv("DOWNLOAD_TEST_STATE");
  return dir == nullptr ? std::string() : dir;
}

std::string scratch_dir() {
  return state_dir() + "/scratch";
}

std::string url(const std::string& target) {
  return "http://" + std::string(build_settings::service_host) + target;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& content,
                mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t permission_bits(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    return static_cast<mode_t>(-1);
  return status.st_mode & 07777;
}

Names entries(const std::string& dir) {
  Names names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// The service's events since the object was made.
class ServiceLog : public test_support::ServiceLog {
 public:
  ServiceLog() : test_support::ServiceLog(state_dir() + "/service.log") {}
};

// Each test gets an empty directory of its own; `destination` is the path
// downloaded to.
class Download : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* test =
        testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '.');
    dir_ = scratch_dir() + "/" + name;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    destination_ = dir_ + "/client";
  }

  std::string dir_;
  std::string destination_;
};

const std::string old_content = "old content\n";
constexpr mode_t old_mode = 0751;

using service::DownloadFailure;

struct FailingCase {
  const char* name;
  std::string url;
  DownloadFailure failure;
  long status;  // of the final answer; 0 when none came
};

class FailedDownload : public Download,
                       public testing::WithParamInterface<FailingCase> {
 protected:
  void expect_reason(const service::DownloadResult& result) {
    EXPECT_EQ(result.failure, GetParam().failure);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_FALSE(result.placed.has_value());
  }
};

TEST_P(FailedDownload, KeepsAnExistingDestinationAndLeavesNothingElse) {
  write_file(destination_, old_content, old_mode);
  expect_reason(service::download_file(in_process, GetParam().url, destination_));
  EXPECT_EQ(read_file(destination_), old_content);
  EXPECT_EQ(permission_bits(destination_), old_mode);
  EXPECT_EQ(entries(dir_), Names{"client"});
}

TEST_P(FailedDownload, LeavesAnAbsentDestinationAbsent) {
  expect_reason(service::download_file(in_process, GetParam().url, destination_));
  EXPECT_FALSE(service::downloadFile(GetParam().url, destination_));
  EXPECT_EQ(entries(dir_), Names{});
}

// A broken body is told apart from every other failure only by an answer
// that really came: its status, and its reason.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailedDownload,
    testing::Values(
        FailingCase{"NotFound", url("/dl/missing"), DownloadFailure::status,
                    404},
        FailingCase{"BrokenMidBody", url("/dl/broken"),
                    DownloadFailure::broken_body, 200},
        FailingCase{"ConnectionRefused", "http://127.0.0.1:9/dl/new",
                    DownloadFailure::transport, 0},
        FailingCase{"UnresolvableHost", "http://no-such-host.test/",
                    DownloadFailure::transport, 0}),
    [](const testing::TestParamInfo<FailingCase>& info) {
      return info.param.name;
    });

TEST_F(Download, ReplacesAnExistingFileWithTheNewBody) {
  write_file(destination_, old_content, old_mode);
  EXPECT_TRUE(service::downloadFile(url("/dl/new"), destination_));
  EXPECT_EQ(read_file(destination_), "new content\n");
  EXPECT_EQ(entries(dir_), Names{"client"});
}

// Where no new file can be made, the download fails before any request,
// with the system's reason.
TEST_F(Download, NoNewFileFailsWithoutARequest) {
  struct Case {
    const char* what;
    bool read_only;
    std::string destination;
    int error;
  };
  const Case cases[] = {
      {"read-only directory", true, destination_, EROFS},
      {"missing directory", false, dir_ + "/absent/client", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(destination_, old_content, old_mode);
    if (c.read_only) {
      // Root ignores permission bits; a read-only mount stops it too.
      ASSERT_EQ(::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr),
                0);
      ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr,
                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                0);
    }
    ServiceLog log;
    service::DownloadResult result =
        service::download_file(in_process, url("/dl/unwritable"), c.destination);
    EXPECT_EQ(result.failure, DownloadFailure::no_part_file);
    EXPECT_EQ(result.error, c.error);
    EXPECT_FALSE(service::downloadFile(url("/dl/unwritable"), c.destination));
    EXPECT_EQ(log.requests_for("/dl/unwritable"), 0);
    EXPECT_EQ(log.events("connection").size(), 0u);
    EXPECT_EQ(read_file(destination_), old_content);
    EXPECT_EQ(entries(dir_), Names{"client"});
    if (c.read_only)
      ::umount(dir_.c_str());
  }
}

TEST_F(Download, EmptyBodyGivesAnEmptyFile) {
  write_file(destination_, old_content, old_mode);
  EXPECT_TRUE(service::downloadFile(url("/dl/empty"), destination_));
  EXPECT_TRUE(fs::is_regular_file(destination_));
  EXPECT_EQ(fs::file_size(destination_), 0u);
  EXPECT_EQ(entries(dir_), Names{"client"});
}

TEST_F(Download, RedirectPutsTheSecondBodyInPlace) {
  ServiceLog log;
  EXPECT_TRUE(service::downloadFile(url("/dl/redirect"), destination_));
  EXPECT_EQ(read_file(destination_), "second body\n");
  EXPECT_EQ(log.requests_for("/dl/redirect"), 1);
  EXPECT_EQ(log.requests_for("/dl/second"), 1);
}

// The download stops before the file system's free space runs out, and
// keeps the old file; the space never falls below what is kept free.
TEST_F(Download, ADownloadNeverTakesTheLastFreeSpace) {
  ASSERT_EQ(::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m"), 0);
  write_file(destination_, old_content, old_mode);
  std::uint64_t least_free = UINT64_MAX;
  service::ContentCheck watch_space{
      [&](std::string_view) {
        struct statvfs space {};
        ASSERT_EQ(::statvfs(dir_.c_str(), &space), 0);
        least_free = std::min<std::uint64_t>(
            least_free, std::uint64_t{space.f_bavail} * space.f_frsize);
      },
      [](const service::ContentReader&) { return true; }};
  service::DownloadResult result =
      service::download_file(in_process, url("/dl/big"), destination_, &watch_space);
  EXPECT_EQ(result.failure, DownloadFailure::no_space);
  EXPECT_GE(least_free, base::kept_free_bytes);
  EXPECT_EQ(read_file(destination_), old_content);
  EXPECT_EQ(permission_bits(destination_), old_mode);
  EXPECT_EQ(entries(dir_), Names{"client"});
  ::umount(dir_.c_str());
}

// A check that records what it was shown and what the new file gives when
// read again before the verdict (the whole body), and gives a fixed verdict.
struct RecordingCheck {
  std::string seen;
  bool verdict;
  std::string read_again;
  service::ContentCheck check{
      [this](std::string_view piece) { seen.append(piece); },
      [this](const service::ContentReader& reader) {
        EXPECT_TRUE(reader(
            [this](std::string_view piece) { read_again.append(piece); }));
        return verdict;
      }};
};

TEST_F(Download, FailingContentCheckKeepsTheOldFile) {
  write_file(destination_, old_content, old_mode);
  RecordingCheck recording{.seen = {}, .verdict = false, .read_again = {}};
  EXPECT_EQ(
      service::download_file(in_process, url("/dl/new"), destination_, &recording.check)
          .failure,
      DownloadFailure::content_check);
  EXPECT_EQ(recording.seen, "new content\n");
  EXPECT_EQ(recording.read_again, "new content\n");
  EXPECT_EQ(read_file(destination_), old_content);
  EXPECT_EQ(permission_bits(destination_), old_mode);
  EXPECT_EQ(entries(dir_), Names{"client"});
}

TEST_F(Download, PassingContentCheckSeesOnlyTheFinalBody) {
  RecordingCheck recording{.seen = {}, .verdict = true, .read_again = {}};
  EXPECT_TRUE(service::download_file(in_process, url("/dl/redirect"), destination_,
                                     &recording.check)
                  .ok());
  EXPECT_EQ(recording.seen, "second body\n");
  EXPECT_EQ(recording.read_again, "second body\n");
  EXPECT_EQ(read_file(destination_), "second body\n");
}

// The 4 MiB body of /dl/big, fetched without a check.
std::string big_body(const std::string& dir) {
  const std::string path = dir + "/reference";
  if (!service::download_file(in_process, url("/dl/big"), path).ok())
    return {};
  std::string body = read_file(path);
  fs::remove(path);
  return body;
}

// The check is given what the file holds: each buffer once it is written
// whole, on a thread of the download's own, or in line where none can be
// started (clone3 refused with EPERM, as by container profiles from before
// 2021). Where a write fails partway (the file size limit, EFBIG), nothing
// of the buffer that failed is given, and the old file stays; in line the
// check has had every whole buffer the file took before it, while the
// thread is stopped where it is (the download has failed: what it has not
// digested yet counts for nothing). Each case runs in a forked copy, since
// a filter and a limit stay.
TEST_F(Download, TheCheckIsGivenWhatTheFileHoldsWithOrWithoutItsThread) {
  const std::string body = big_body(dir_);
  ASSERT_EQ(body.size(), 4194304u);
  // Not a whole number of buffers: the last write is cut short, after the
  // file took 1 MiB in whole buffers.
  constexpr std::size_t file_limit = 1024 * 1024 + 40 * 1024;
  constexpr std::size_t taken_before = 1024 * 1024;
  struct Case {
    const char* name;
    bool refuse_clone3;
    rlim_t file_size_limit;
    const char* expected;
    const char* or_else;  // what the thread may also report, if anything
  };
  const Case cases[] = {
      {"own thread", false, RLIM_INFINITY, "in place, given all it took",
       nullptr},
      {"clone3 refused", true, RLIM_INFINITY, "in place, given all it took",
       nullptr},
      {"a write cut short", false, file_limit,
       "cannot_write EFBIG, old file kept, given all it took",
       "cannot_write EFBIG, old file kept, given whole buffers of it"},
      {"clone3 refused, a write cut short", true, file_limit,
       "cannot_write EFBIG, old file kept, given all it took", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(destination_, old_content, old_mode);
    const std::size_t taken =
        c.file_size_limit == RLIM_INFINITY ? body.size() : taken_before;
    std::optional<std::string> report = tests::run_forked(
        [&]() -> std::string {
          if (c.refuse_clone3)
            if (int error = tests::refuse_system_calls({{__NR_clone3, EPERM}}))
              return "no filter: " + std::to_string(error);
          ::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{c.file_size_limit, c.file_size_limit};
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return "no limit";
          std::string given;
          service::ContentCheck check{
              [&given](std::string_view piece) { given.append(piece); },
              [](const service::ContentReader&) { return true; }};
          // By address: a resolver thread of libcurl's would need clone3.
          const service::DownloadResult result = service::download_file(
              in_process, "http://127.0.0.1/dl/big", destination_, &check);
          std::string outcome;
          if (result.ok())
            outcome = read_file(destination_) == given ? "in place"
                                                       : "in place, not given";
          else if (result.failure == DownloadFailure::cannot_write)
            outcome = std::string("cannot_write ") +
                      ::strerrorname_np(result.error) +
                      (read_file(destination_) == old_content
                           ? ", old file kept"
                           : ", old file changed");
          else
            outcome = "failed otherwise";
          if (body.compare(0, given.size(), given) != 0)
            return outcome + ", given other bytes";
          if (given.size() == taken)
            return outcome + ", given all it took";
          if (given.size() < taken &&
              given.size() % base::ReplacementFile::write_buffer_bytes == 0)
            return outcome + ", given whole buffers of it";
          return outcome + ", given " + std::to_string(given.size()) +
                 " bytes";
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(report);
    EXPECT_TRUE(*report == c.expected ||
                (c.or_else != nullptr && *report == c.or_else))
        << *report;
  }
}

// The write-backs noted, "OFFSET+BYTES REST; " each, with the ranges that
// follow on from each other and say the same of themselves taken together:
// when a thread of the check's starts it, it may find one step or several
// written when it runs.
std::string merged(const std::vector<std::string>& calls) {
  std::string text;
  long long start = -1, end = -1;
  std::string rest;
  for (const std::string& call : calls) {
    long long offset = 0, bytes = 0;
    int used = 0;
    if (std::sscanf(call.c_str(), "%lld+%lld%n", &offset, &bytes, &used) != 2)
      return text + "unreadable: " + call;
    const std::string its_rest = call.substr(static_cast<std::size_t>(used));
    if (offset == end && its_rest == rest) {
      end += bytes;
      continue;
    }
    if (start >= 0)
      text += std::to_string(start) + "+" + std::to_string(end - start) +
              rest + "; ";
    start = offset;
    end = offset + bytes;
    rest = its_rest;
  }
  if (start >= 0)
    text += std::to_string(start) + "+" + std::to_string(end - start) + rest +
            "; ";
  return text;
}

// Where the download starts the new file's write-back (sync_file_range,
// noted by this executable's own): the whole of /dl/big, not waited for.
// Where the check's threads start, the
// write-back is theirs and the writing thread starts none; in line (no
// check, or no thread) the writing thread does. Each case runs in a forked
// copy, since a filter stays.
TEST_F(Download, TheWriteBackStartsOffTheWritingThreadWhereItCan) {
  struct Case {
    const char* name;
    bool with_check;
    bool refuse_clone3;
    const char* by;
  };
  const Case cases[] = {
      {"a check on its own thread", true, false, "off the writing thread"},
      {"a check in line", true, true, "by the writing thread"},
      {"no check", false, false, "by the writing thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> report = tests::run_forked(
        [&]() -> std::string {
          if (c.refuse_clone3)
            if (int error = tests::refuse_system_calls({{__NR_clone3, EPERM}}))
              return "no filter: " + std::to_string(error);
          service::ContentCheck check{
              [](std::string_view) {},
              [](const service::ContentReader&) { return true; }};
          writing_thread = std::this_thread::get_id();
          write_backs.clear();
          const bool placed =
              service::download_file(in_process, "http://127.0.0.1/dl/big",
                                     destination_,
                                     c.with_check ? &check : nullptr)
                  .ok();
          return (placed ? "" : "not placed; ") + merged(write_backs);
        },
        std::chrono::seconds(60));
    EXPECT_EQ(report, std::string("0+4194304 (not waited for), ") + c.by +
                          "; ");
  }
}

// The mode of the new file that this process has open in `dir` with no
// name yet (the kernel shows it as "DIR/#INODE (deleted)"), or -1.
mode_t unnamed_file_bits(const std::string& dir) {
  mode_t bits = static_cast<mode_t>(-1);
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (!error && target.starts_with(dir + "/#"))
      bits = permission_bits(fd.path().string());
  }
  return bits;
}

// Its owner's alone while it downloads (with no name yet), whatever the
// umask; once it is in place, 0666 less the umask, and never writable by
// group or others.
TEST_F(Download, NewFileGetsTheModeLeftByTheUmaskWithoutGroupOrOtherWrite) {
  const mode_t saved = ::umask(0);
  for (mode_t mask :
       {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{027}, mode_t{077}}) {
    fs::remove(destination_);
    ::umask(mask);
    const mode_t expected = 0666 & ~mask & ~mode_t{022};
    mode_t while_downloading = static_cast<mode_t>(-1);
    Names named_while_downloading;
    service::ContentCheck check{
        [&](std::string_view) {
          while_downloading = unnamed_file_bits(dir_);
          named_while_downloading = entries(dir_);
        },
        [](const service::ContentReader&) { return true; }};
    EXPECT_TRUE(service::download_file(in_process, url("/dl/new"), destination_, &check)
                    .ok());
    EXPECT_EQ(while_downloading, 0600u) << std::oct << mask;
    EXPECT_EQ(named_while_downloading, Names{}) << std::oct << mask;
    EXPECT_EQ(permission_bits(destination_), expected) << std::oct << mask;
  }
  ::umask(saved);
}

// Without /proc the unnamed file is named by its descriptor.
TEST_F(Download, WithoutProcTheNewFileStillHasNoNameUntilComplete) {
  ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, "size=64k"), 0);
  Names named_while_downloading{"not looked at"};
  service::ContentCheck check{
      [&](std::string_view) { named_while_downloading = entries(dir_); },
      [](const service::ContentReader&) { return true; }};
  service::DownloadResult result =
      service::download_file(in_process, url("/dl/new"), destination_, &check);
  ::umount("/proc");
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(named_while_downloading, Names{});
  EXPECT_EQ(read_file(destination_), "new content\n");
  EXPECT_EQ(entries(dir_), Names{"client"});
}

TEST_F(Download, RemovesTheLeftoverOfAKilledRun) {
  write_file(destination_, old_content, old_mode);
  write_file(dir_ + "/.client.part-0123456789abcdef", "half", 0644);
  write_file(dir_ + "/.other.part-0123456789abcdef", "not ours", 0644);
  EXPECT_TRUE(service::downloadFile(url("/dl/new"), destination_));
  EXPECT_EQ(read_file(destination_), "new content\n");
  EXPECT_EQ(entries(dir_), (Names{"client", ".other.part-0123456789abcdef"}));
}

// A second run that starts while the first one downloads takes the first
// one's new file for no leftover: both downloads complete, the later rename
// wins, and nothing is left beside the destination.
TEST_F(Download, ARunAtTheSameMomentLeavesTheOtherRunsFileAlone) {
  bool second_done = false;
  service::ContentCheck start_second_run{
      [&](std::string_view) {
        if (!second_done)
          second_done =
              service::downloadFile(url("/dl/redirect"), destination_);
      },
      [](const service::ContentReader&) { return true; }};
  EXPECT_TRUE(
      service::download_file(in_process, url("/dl/new"), destination_, &start_second_run)
          .ok());
  EXPECT_TRUE(second_done);
  EXPECT_EQ(read_file(destination_), "new content\n");
  EXPECT_EQ(entries(dir_), Names{"client"});
}

TEST_F(Download, UpperCaseHttpProxyCarriesThePlainRequest) {
  ASSERT_EQ(::setenv("HTTP_PROXY", "http://127.0.0.1:3128", 1), 0);
  ServiceLog log;
  bool done = service::downloadFile(url("/dl/via-proxy"), destination_);
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(done);
  EXPECT_EQ(read_file(destination_), "proxied body\n");
  std::vector<Json> proxied = log.events("proxy");
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0]["method"], "GET");
  EXPECT_EQ(proxied[0]["target"], url("/dl/via-proxy"));
}

// Moves this process into a mount namespace of its own and puts a fresh
// tmpfs over the scratch directory.
bool enter_scratch_space() {
  if (state_dir().empty()) {
    std::fprintf(stderr, "DOWNLOAD_TEST_STATE is not set; run through ctest\n");
    return false;
  }
  return test_support::enter_scratch_space(scratch_dir());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!enter_scratch_space())
    return 1;
  return RUN_ALL_TESTS();
}
