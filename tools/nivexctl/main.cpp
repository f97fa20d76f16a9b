// nivexctl: the agent's common library from the command line. Built on the installed library's
// public interface only, like any agent process.
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "BrokenPipe.h"
#include "CommandLine.h"
#include "Commands.h"
#include "JournalStderr.h"
#include "NivexVersion.h"
#include "StdoutGuard.h"
#include "ToolContext.h"
#include "vek/LogMessage.h"

namespace {

using nivexctl::CCommandLine;
using nivexctl::CParsedArgs;
using nivexctl::CUsageError;

int ParseLogLevel(const std::string& text) {
  static const char* const names[] = {"off", "fatal", "error", "warn", "info", "debug", "trace"};
  for (int level = 0; level <= 6; ++level) {
    if (text == names[level]) return level;
  }
  return static_cast<int>(CCommandLine::ParseNumber(text, 0, 6, "--log-level"));
}

// Library records are off on standard error unless asked for: the tool says what went wrong in
// its own words. VEK_LOG_LEVEL and VEK_LOG_FILE still work; the options override them, and -v
// stands for --log-level info. A log file that cannot be opened is named with the library's
// reason, which warnings (installed already) caught.
bool ConfigureLogging(const CParsedArgs& args, const nivexctl::CToolContext& context,
                      const nivexctl::CWarningCapture& warnings) {
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  logger->SetStderrLevel(0);
  logger->ConfigureFromEnvironment();
  int level = args.Has("log-level") ? ParseLogLevel(args.Get("log-level"))
                                    : (context.bVerbose ? vek::VEK_LOG_INFO : -1);
  if (args.Has("log-file")) {
    std::string path = args.Get("log-file");
    if (path.empty()) throw CUsageError("--log-file needs a path");
    const size_t mark = warnings.Mark();
    if (!logger->SetLogFile(path, level >= 0 ? level : vek::VEK_LOG_INFO)) {
      // The library's line: "cannot open log file PATH: REASON".
      const std::string prefix = "cannot open log file " + path + ": ";
      const std::string line = warnings.LatestSince(mark, prefix);
      context.Fail("cannot open the log file " + path +
                       (line.empty() ? std::string() : ": " + line.substr(prefix.size())),
                   nivexctl::EXIT_STATUS_LOCAL_FILE);
      return false;
    }
  } else if (level >= 0) {
    logger->SetStderrLevel(level);
  }
  return true;
}

// The versions in use: the library's own as it reports itself, and those of the libcurl and
// OpenSSL that the process loaded (one copy each, shared with the library).
void PrintVersion() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::cout << "nivexctl " << NIVEX_COMMON_VERSION_STRING << "\n"
            << "libnivexCommon " << vek::GetNivexCommonVersion() << " (built against "
            << NIVEX_COMMON_VERSION_STRING << ")\n"
            << "libcurl " << (curl != nullptr && curl->version ? curl->version : "unknown") << "\n"
            << OpenSSL_version(OPENSSL_VERSION) << "\n";
}

// True when --json stands on the command line before "--" (the parse may have failed).
bool AsksForJson(const std::vector<std::string>& args) {
  for (const auto& word : args) {
    if (word == "--") return false;
    if (word == "--json") return true;
  }
  return false;
}

int UsageFailure(const std::string& command, const std::string& reason, bool json) {
  const nivexctl::CJournalStderr::CPriority failure(nivexctl::CJournalStderr::kError);
  const nivexctl::CommandInfo* info = nivexctl::FindCommandInfo(command);
  std::cerr << "nivexctl: " << (info != nullptr ? command + ": " : std::string()) << reason << "\n";
  if (info != nullptr) {
    std::cerr << nivexctl::UsageLine(*info) << "\nTry 'nivexctl " << command
              << " --help' for more.\n";
  } else {
    std::cerr << nivexctl::kGeneralUsage << "\nTry 'nivexctl --help' for the commands.\n";
  }
  bool takesJson = false;
  for (const auto& option :
       info != nullptr ? info->vecOptions : std::vector<nivexctl::OptionSpec>()) {
    takesJson = takesJson || option.strName == "json";
  }
  if (json && takesJson) {
    nivexctl::CToolContext context;
    context.strCommand = command;
    context.bJson = true;
    context.PrintFailureObject(reason, nivexctl::EXIT_STATUS_USAGE);
  }
  return nivexctl::EXIT_STATUS_USAGE;
}

int Main(const std::vector<std::string>& args, std::string& command) {
  std::string name = CCommandLine::FindCommand(args, nivexctl::CommonOptions());
  command = name;
  bool json = AsksForJson(args);
  if (name.empty() || name == "help") {
    // "nivexctl help download" is "nivexctl download --help".
    CParsedArgs parsed;
    try {
      parsed = CCommandLine::Parse(args, nivexctl::CommonOptions(), {});
    } catch (const CUsageError& error) {
      return UsageFailure("", error.what(), false);
    }
    if (name == "help" && !parsed.Positional().empty()) {
      const nivexctl::CommandInfo* info = nivexctl::FindCommandInfo(parsed.Positional()[0]);
      if (info == nullptr)
        return UsageFailure("", "unknown command '" + parsed.Positional()[0] + "'", false);
      nivexctl::PrintCommandHelp(*info);
      return nivexctl::EXIT_STATUS_OK;
    }
    if (name.empty() && parsed.Has("version")) {
      PrintVersion();
      return nivexctl::EXIT_STATUS_OK;
    }
    if (name.empty() && !parsed.Has("help")) return UsageFailure("", "no command given", false);
    nivexctl::PrintGeneralHelp();
    return nivexctl::EXIT_STATUS_OK;
  }
  const nivexctl::CommandInfo* info = nivexctl::FindCommandInfo(name);
  if (info == nullptr) return UsageFailure("", "unknown command '" + name + "'", false);

  nivexctl::CToolContext context;
  context.strCommand = name;
  try {
    CParsedArgs parsed = CCommandLine::Parse(args, nivexctl::CommonOptions(), info->vecOptions);
    if (parsed.Has("help")) {
      nivexctl::PrintCommandHelp(*info);
      return nivexctl::EXIT_STATUS_OK;
    }
    if (parsed.Has("version")) {
      PrintVersion();
      return nivexctl::EXIT_STATUS_OK;
    }
    context.bJson = parsed.Has("json");
    context.bQuiet = parsed.Has("quiet");
    context.bVerbose = parsed.Has("verbose");
    if (context.bQuiet && context.bVerbose) throw CUsageError("-q and -v exclude each other");
    context.strRoot = parsed.Get("root");
    if (parsed.Has("root") && context.strRoot.empty())
      throw CUsageError("--root needs a directory");
    nivexctl::CWarningCapture warnings;
    if (!ConfigureLogging(parsed, context, warnings)) return nivexctl::EXIT_STATUS_LOCAL_FILE;
    context.pWarnings = &warnings;
    int status = info->pfnRun(parsed, context);
    context.pWarnings = nullptr;
    return status;
  } catch (const CUsageError& error) {
    return UsageFailure(name, error.what(), json);
  } catch (const std::exception& error) {
    return context.Fail(std::string("internal error: ") + error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const nivexctl::CBrokenPipe brokenPipe;
  nivexctl::CStdoutGuard& output = nivexctl::CStdoutGuard::Install();
  nivexctl::CJournalStderr::Install();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string command;
  int status = Main(args, command);
  // A result that did not reach standard output is a failure, like any other; a reader that
  // went away ends the tool by SIGPIPE, now that the command has cleaned up.
  std::string reason;
  const bool written = output.Finish(reason);
  brokenPipe.ExitIfBroken(!written && output.Error() == EPIPE);
  if (!written) {
    const nivexctl::CJournalStderr::CPriority failure(nivexctl::CJournalStderr::kError);
    std::cerr << "nivexctl: " << (command.empty() ? "" : command + ": ")
              << "cannot write standard output: " << reason << std::endl;
    if (status == nivexctl::EXIT_STATUS_OK) status = nivexctl::EXIT_STATUS_OUTPUT;
  }
  return status;
}
