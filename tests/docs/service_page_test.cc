// docs/service.md, as a vendor's web team reads it: every example answer of
// the info endpoint, given to scripts/try with --answer, and every play of
// its table, given to scripts/try with --play, make the real installer in
// the sandbox print exactly what the page says, byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "tests/docs/doc_page.h"
#include "tests/support/installer_scenario.h"
#include "tests/support/sandbox_run.h"

namespace {

const std::string page = std::string(DOCS_DIR) + "/service.md";

struct Row {
  std::string name;
  std::vector<std::string> arguments;  // scripts/try's, before the tree
  std::string expected;                // the installer's standard output
};

// The text between the first backquote after `marker` in `text` and the
// next one; "" when there is none.
std::string quoted_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos)
    return "";
  const std::size_t start = text.find('`', at + marker.size());
  const std::size_t end = text.find('`', start + 1);
  if (start == std::string::npos || end == std::string::npos)
    return "";
  return text.substr(start + 1, end - start - 1);
}

// Each ```http block with the output the line after it names.
std::vector<Row> example_answers(const std::string& dir) {
  std::vector<Row> rows;
  for (const doc_page::FencedBlock& block : doc_page::fenced_blocks(page)) {
    if (block.language != "http")
      continue;
    const std::string file = dir + "/answer-" + std::to_string(rows.size());
    std::ofstream(file) << block.text;
    rows.push_back(
        {block.heading + ": " + block.text.substr(0, block.text.find('\n')),
         {"--answer", file},
         doc_page::printf_bytes(
             quoted_after(block.after, "The installer prints"))});
  }
  return rows;
}

// Each row "| `--play NAME` | ... | `OUTPUT` |" of the table.
std::vector<Row> plays() {
  std::vector<Row> rows;
  const std::string start = "| `--play ";
  for (const std::string& line : doc_page::lines(page)) {
    if (line.rfind(start, 0) != 0)
      continue;
    const std::string play =
        line.substr(start.size(), line.find('`', start.size()) - start.size());
    const std::size_t last_cell = line.rfind("| `");
    rows.push_back(
        {"--play " + play,
         {"--play", play},
         doc_page::printf_bytes(quoted_after(line.substr(last_cell), "|"))});
  }
  return rows;
}

// A tree for scripts/try: the installer under test, with this tree's
// settings (its host and key) and test CA.
std::string try_tree(const std::string& dir) {
  const std::string tree = dir + "/tree";
  std::filesystem::create_directories(tree);
  std::filesystem::create_symlink(test_support::installer_under_test(),
                                  tree + "/installer");
  std::filesystem::create_symlink(
      std::string(BUILD_DIR) + "/build_settings.env",
      tree + "/build_settings.env");
  std::filesystem::create_symlink(test_support::test_ca_dir(),
                                  tree + "/test-ca");
  return tree;
}

struct Tried {
  int status;
  std::string output;  // the installer's standard output
};

Tried run_try(const Row& row, const std::string& tree,
              const std::string& keep) {
  std::string command = "'" + std::string(SCRIPTS_DIR) + "/try'";
  for (const std::string& argument : row.arguments)
    command += " '" + argument + "'";
  command += " --keep '" + keep + "' '" + tree + "' '" +
             test_support::client_file("demo-client") + "' >'" + keep +
             ".log' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(keep + "/installer.stdout");
  std::stringstream output;
  output << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.str()};
}

TEST(ServicePage, EachExampleAnswerAndEachPlayPrintsWhatThePageSays) {
  const std::string dir = test_support::fresh_test_dir("service-page");
  const std::string tree = try_tree(dir);
  const std::vector<Row> answers = example_answers(dir);
  const std::vector<Row> table = plays();
  ASSERT_FALSE(answers.empty()) << page << " shows no example answer";
  ASSERT_FALSE(table.empty()) << page << " has no table of plays";
  std::vector<Row> rows = answers;
  rows.insert(rows.end(), table.begin(), table.end());
  // Side by side: the hanging service alone takes a minute.
  std::vector<std::future<Tried>> runs;
  for (std::size_t i = 0; i < rows.size(); ++i)
    runs.push_back(std::async(std::launch::async, run_try, rows[i], tree,
                              dir + "/run-" + std::to_string(i)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name + " (" + dir + "/run-" + std::to_string(i) + ")");
    const Tried tried = runs[i].get();
    EXPECT_NE(rows[i].expected, "") << "the page names no output";
    EXPECT_EQ(tried.status, 0);
    EXPECT_EQ(tried.output, rows[i].expected);
  }
}

// A released executable in place of a tree: scripts/try takes the host and
// the key from the settings the executable carries, and makes a test CA of
// its own for it.
TEST(TryScript, TakesAnInstallerExecutableWithTheSettingsItCarries) {
  const std::string dir = test_support::fresh_test_dir("try-executable");
  const std::string installer = dir + "/installer";
  std::filesystem::copy_file(test_support::installer_under_test(), installer);
  const std::string keep = dir + "/run";
  const std::string command = "'" + std::string(SCRIPTS_DIR) + "/try' --keep '" +
                              keep + "' '" + installer + "' '" +
                              test_support::client_file("demo-client") +
                              "' >'" + keep + ".log' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log_file(keep + ".log");
  std::stringstream log;
  log << log_file.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log.str();
  EXPECT_NE(log.str().find("== " + installer + " for " +
                           test_support::service_host() + ","),
            std::string::npos)
      << log.str();
  std::ifstream out(keep + "/installer.stdout");
  std::stringstream output;
  output << out.rdbuf();
  EXPECT_EQ(output.str(), "\n" + test_support::demo_output);
}

}  // namespace
