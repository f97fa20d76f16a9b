// The commands of nivexctl: their names, usage lines, help texts and options, and the entry
// point of each. One unit per command (Cmd*.cpp); the table lives in Commands.cpp.
//
// A command's Run checks its arguments completely (throwing CUsageError) before it starts the
// library or touches a file, so a bad command line never has a side effect. It returns an exit
// status of EExitStatus and prints its result on standard output, its failure reason as one
// line on standard error (CToolContext::Fail, which also gives the JSON failure object).
#pragma once

#include <string>
#include <vector>

#include "CommandLine.h"
#include "ToolContext.h"

namespace nivexctl {

struct CommandInfo {
  const char* pszName;
  const char* pszUsage;    // arguments and options after the command name
  const char* pszSummary;  // one line for the command list
  const char* pszHelp;     // what the command does, what it prints, its options
  std::vector<OptionSpec> vecOptions;
  int (*pfnRun)(const CParsedArgs& args, CToolContext& context);
};

// The options every command takes.
const std::vector<OptionSpec>& CommonOptions();

// The exit statuses with their meaning, as --help lists them.
struct ExitStatusInfo {
  int nStatus;
  const char* pszMeaning;
};
const std::vector<ExitStatusInfo>& ExitStatuses();
std::string ExitStatusHelp();
// "usage: nivexctl [common options] COMMAND [ARGS]"
extern const char kGeneralUsage[];
const std::vector<CommandInfo>& Commands();
const CommandInfo* FindCommandInfo(const std::string& name);

// "usage: nivexctl NAME USAGE"
std::string UsageLine(const CommandInfo& command);
void PrintGeneralHelp();
void PrintCommandHelp(const CommandInfo& command);

// Throws CUsageError unless the number of positional arguments lies in [minCount, maxCount].
void RequirePositional(const CParsedArgs& args, size_t minCount, size_t maxCount);

int RunDownload(const CParsedArgs& args, CToolContext& context);
int RunGet(const CParsedArgs& args, CToolContext& context);
int RunPost(const CParsedArgs& args, CToolContext& context);
int RunUpload(const CParsedArgs& args, CToolContext& context);
int RunConfig(const CParsedArgs& args, CToolContext& context);
int RunUuid(const CParsedArgs& args, CToolContext& context);
int RunIdentity(const CParsedArgs& args, CToolContext& context);
int RunStack(const CParsedArgs& args, CToolContext& context);
int RunMonitor(const CParsedArgs& args, CToolContext& context);

}  // namespace nivexctl
