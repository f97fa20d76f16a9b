// nivexctl: the agent's common library from the command line. Built on the installed library's
// public interface only, like any agent process.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Commands.h"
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
// its own words. VEK_LOG_LEVEL and VEK_LOG_FILE still work; the options override them.
bool ConfigureLogging(const CParsedArgs& args, const nivexctl::CToolContext& context) {
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  logger->SetStderrLevel(0);
  logger->ConfigureFromEnvironment();
  int level = args.Has("log-level") ? ParseLogLevel(args.Get("log-level")) : -1;
  if (args.Has("log-file")) {
    std::string path = args.Get("log-file");
    if (path.empty()) throw CUsageError("--log-file needs a path");
    if (!logger->SetLogFile(path, level >= 0 ? level : vek::VEK_LOG_INFO)) {
      context.Fail("cannot open the log file " + path);
      return false;
    }
  } else if (level >= 0) {
    logger->SetStderrLevel(level);
  }
  return true;
}

int UsageFailure(const std::string& command, const std::string& reason) {
  const nivexctl::CommandInfo* info = nivexctl::FindCommandInfo(command);
  std::cerr << "nivexctl: " << (info != nullptr ? command + ": " : std::string()) << reason
            << "\n";
  if (info != nullptr) {
    std::cerr << nivexctl::UsageLine(*info) << "\nTry 'nivexctl " << command
              << " --help' for more.\n";
  } else {
    std::cerr << "usage: nivexctl [--root DIR] [--log-level LEVEL] [--log-file PATH] COMMAND "
                 "[ARGS]\nTry 'nivexctl --help' for the commands.\n";
  }
  return nivexctl::EXIT_STATUS_USAGE;
}

int Main(const std::vector<std::string>& args) {
  std::string name = CCommandLine::FindCommand(args, nivexctl::CommonOptions());
  if (name.empty() || name == "help") {
    // "nivexctl help download" is "nivexctl download --help".
    CParsedArgs parsed;
    try {
      parsed = CCommandLine::Parse(args, nivexctl::CommonOptions(), {});
    } catch (const CUsageError& error) {
      return UsageFailure("", error.what());
    }
    if (name == "help" && !parsed.Positional().empty()) {
      const nivexctl::CommandInfo* info = nivexctl::FindCommandInfo(parsed.Positional()[0]);
      if (info == nullptr) return UsageFailure("", "unknown command '" + parsed.Positional()[0] + "'");
      nivexctl::PrintCommandHelp(*info);
      return nivexctl::EXIT_STATUS_OK;
    }
    if (name.empty() && !parsed.Has("help")) return UsageFailure("", "no command given");
    nivexctl::PrintGeneralHelp();
    return nivexctl::EXIT_STATUS_OK;
  }
  const nivexctl::CommandInfo* info = nivexctl::FindCommandInfo(name);
  if (info == nullptr) return UsageFailure("", "unknown command '" + name + "'");

  nivexctl::CToolContext context;
  context.strCommand = name;
  try {
    CParsedArgs parsed = CCommandLine::Parse(args, nivexctl::CommonOptions(), info->vecOptions);
    if (parsed.Has("help")) {
      nivexctl::PrintCommandHelp(*info);
      return nivexctl::EXIT_STATUS_OK;
    }
    context.bJson = parsed.Has("json");
    context.strRoot = parsed.Get("root");
    if (parsed.Has("root") && context.strRoot.empty()) throw CUsageError("--root needs a directory");
    if (!ConfigureLogging(parsed, context)) return nivexctl::EXIT_STATUS_FAILED;
    nivexctl::CWarningCapture warnings;
    context.pWarnings = &warnings;
    int status = info->pfnRun(parsed, context);
    context.pWarnings = nullptr;
    return status;
  } catch (const CUsageError& error) {
    return UsageFailure(name, error.what());
  } catch (const std::exception& error) {
    return context.Fail(std::string("internal error: ") + error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Main(args);
}
