// The manual page, the bash completion and docs/nivexctl.md against the tool itself: every
// command, option and exit status that --help shows is in all three, and the completion
// completes what it should.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

const std::string kManual = NIVEX_SOURCE_DIR "/tools/nivexctl/nivexctl.1";
const std::string kCompletion = NIVEX_SOURCE_DIR "/tools/nivexctl/nivexctl.bash-completion";
const std::string kDocs = NIVEX_SOURCE_DIR "/docs/nivexctl.md";

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// The commands as the general help lists them ("  name      summary" after "Commands:").
std::vector<std::string> Commands(const std::string& help) {
  std::vector<std::string> commands;
  std::istringstream in(help.substr(help.find("Commands:\n") + 10));
  std::string line;
  while (std::getline(in, line) && line.size() > 3 && line.compare(0, 2, "  ") == 0 &&
         IsLower(line[2])) {
    commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return commands;
}

// Every "--name" in text.
std::set<std::string> LongOptions(const std::string& text) {
  std::set<std::string> options;
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    size_t end = at + 2;
    while (end < text.size() && (IsLower(text[end]) || (text[end] >= '0' && text[end] <= '9') ||
                                 (text[end] == '-' && end > at + 2))) {
      ++end;
    }
    if (end > at + 2) options.insert(text.substr(at + 2, end - at - 2));
  }
  return options;
}

// The roff spelling of an option name: every '-' escaped.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(NivexctlManual, EveryCommandAndOptionIsDocumentedAndCompleted) {
  ToolResult general = RunTool({"--help"});
  ASSERT_EQ(general.nStatus, 0);
  const std::vector<std::string> commands = Commands(general.strOut);
  ASSERT_GE(commands.size(), 9u) << general.strOut;
  const std::string manual = TempDir::Read(kManual);
  const std::string completion = TempDir::Read(kCompletion);
  const std::string docs = TempDir::Read(kDocs);
  std::set<std::string> options = LongOptions(general.strOut);
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(manual.find(".B " + command), std::string::npos);
    EXPECT_NE(completion.find(command), std::string::npos);
    EXPECT_NE(docs.find("nivexctl " + command), std::string::npos);
    ToolResult help = RunTool({"help", command});
    ASSERT_EQ(help.nStatus, 0);
    for (const auto& option : LongOptions(help.strOut)) options.insert(option);
  }
  for (const auto& option : options) {
    SCOPED_TRACE("--" + option);
    EXPECT_NE(manual.find(Roff("--" + option)), std::string::npos);
    EXPECT_NE(completion.find("--" + option), std::string::npos);
    EXPECT_NE(docs.find("--" + option), std::string::npos);
  }
}

TEST(NivexctlManual, ExitStatusesAgreeEverywhere) {
  ToolResult help = RunTool({"--help"});
  ASSERT_EQ(help.nStatus, 0);
  const std::string manual = TempDir::Read(kManual);
  const std::string exitSection = manual.substr(manual.find(".SH EXIT STATUS"));
  const std::string docs = TempDir::Read(kDocs);
  const std::string& text = help.strOut;
  size_t seen = 0;
  // The lines "  N    meaning" of the exit status list.
  for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) {
    size_t end = at + 3;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at + 3 || text[end] != ' ') continue;
    const std::string code = text.substr(at + 3, end - at - 3);
    SCOPED_TRACE("status " + code);
    ++seen;
    EXPECT_NE(exitSection.find(".TP\n.B " + code + "\n"), std::string::npos);
    EXPECT_NE(docs.find("| " + code + " |"), std::string::npos);
  }
  EXPECT_EQ(seen, 9u) << help.strOut;
}

// The completion as bash calls it: the command line up to the cursor (COMP_LINE, COMP_POINT),
// with bash's own word breaks, which take "--mode=range" and every URL apart.
TEST(NivexctlManual, CompletionCompletesCommandsOptionsAndValues) {
  TempDir dir;
  dir.Write("my dir/inner", "");
  dir.Write("my file.txt", "");
  dir.Write("other", "");
  const std::string d = dir.Path();
  struct CompletionCase {
    std::string strLine;      // the command line up to the cursor
    std::string strExpected;  // COMPREPLY, one word a line, sorted
  };
  const std::vector<CompletionCase> cases = {
      {"nivexctl dow", "download\n"},
      {"nivexctl --root /tmp u", "upload\nuuid\n"},
      {"nivexctl help mon", "monitor\n"},
      {"nivexctl download --mo", "--mode\n"},
      {"nivexctl download --mode r", "range\nresume\n"},
      {"nivexctl get --no", "--no-md5\n--no-server-list\n"},
      {"nivexctl post --no", "--no-server-list\n"},
      {"nivexctl --log-level w", "warn\n"},
      {"nivexctl identity w", "write\n"},
      {"nivexctl monitor --ma", "--max-cpu\n--max-load\n--max-mem\n"},
      {"nivexctl config --j", "--json\n"},
      {"nivexctl -q config --ve", "--verbose\n--version\n"},
      // --option=value: bash replaces what follows the '=', so the replies are the values.
      {"nivexctl download --mode=r", "range\nresume\n"},
      {"nivexctl --log-level=w", "warn\n"},
      {"nivexctl --root=" + d + "/my", d + "/my dir\n"},
      // Names with spaces, typed with a backslash or in quotes, come back whole.
      {"nivexctl upload http://h/x " + d + "/my\\ f", d + "/my file.txt\n"},
      {"nivexctl upload http://h/x '" + d + "/my f", d + "/my file.txt\n"},
      {"nivexctl --log-file " + d + "/my", d + "/my dir\n" + d + "/my file.txt\n"},
      // A URL with a port is one word: the FILE after it is completed.
      {"nivexctl download http://h:8080/a " + d + "/ot", d + "/other\n"},
      {"nivexctl download http://h:8080/a " + d + "/other http://h/b " + d + "/my\\ f",
       d + "/my file.txt\n"},
      {"nivexctl post http://h:8080/a @" + d + "/ot", d + "/other\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strLine);
    std::string quoted;
    for (char ch : c.strLine) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    ToolResult result = RunShell(
        "bash -c 'source \"$0\"; COMP_LINE=$1; COMP_POINT=${#1}; _nivexctl; "
        "printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' " +
        kCompletion + " '" + quoted + "'");
    EXPECT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, c.strExpected);
  }
}

}  // namespace
}  // namespace nivextest
