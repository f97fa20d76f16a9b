#include "Commands.h"

#include <iostream>
#include <utility>
#include <vector>

namespace nivexctl {

// Stands outside the unnamed namespace, unlike the help texts below. A const array at namespace
// scope is local to its file unless an earlier declaration makes it extern, so its name and type
// must agree with the declaration other files use.
const char kGeneralUsage[] =
    "usage: nivexctl [--root DIR] [--log-level LEVEL] [--log-file PATH] [-q|-v] COMMAND [ARGS]";

namespace {

// Printed at the end of both the general and the command help. The text is separate from the table
// in CommonOptions(), so a new common option needs an entry in both: the table makes the parser
// accept it, this text only describes it.
const char kCommonHelp[] =
    "Common options:\n"
    "  --root DIR         installation root (default: the one the library finds); its\n"
    "                     globalcfg/domaincfg.ini names the servers\n"
    "  --log-level LEVEL  show library log records up to LEVEL (0-6 or off, fatal, error,\n"
    "                     warn, info, debug, trace); default off\n"
    "  --log-file PATH    write library log records to PATH instead of standard error\n"
    "                     (at --log-level, default info)\n"
    "  -q, --quiet        no progress and no story on standard error; failures only\n"
    "  -v, --verbose      also the library's records up to info on standard error\n"
    "  --version          the versions of nivexctl, the library, libcurl and OpenSSL\n"
    "  -h, --help         show help\n"
    "Results go to standard output; progress, the story of a transfer and failures go to\n"
    "standard error.\n";

// Starts without a heading because it is printed directly after a command's own help, whose last
// part is the "Options:" list. It describes --no-server-list, --timeout and --header, which each
// of the four transfer commands must also name in its option list.
const char kTransferHelp[] =
    "  --no-server-list   send to the URL's own host instead of the server domains\n"
    "  --timeout MS       time limit of each transfer attempt in milliseconds\n"
    "                     (default 30000)\n"
    "  --header 'Name: value'  extra request header, repeatable (a User-Agent header\n"
    "                     replaces the library's own)\n";

}  // namespace

// Names are the long ones without dashes; "-h", "-q" and "-v" become them before the lookup, and
// "--version" has no short form. These entries are searched before a command's own, so a command
// cannot give one of these names another kind. Each takes no word or exactly one. FindCommand
// relies on that: it skips a single word after an option with a value, so an OPTION_LIST here
// would make it take the second value for the command.
const std::vector<OptionSpec>& CommonOptions() {
  static const std::vector<OptionSpec> options = {
      {"root", OPTION_VALUE}, {"log-level", OPTION_VALUE}, {"log-file", OPTION_VALUE},
      {"quiet", OPTION_FLAG}, {"verbose", OPTION_FLAG},    {"version", OPTION_FLAG},
      {"help", OPTION_FLAG},
  };
  return options;
}

// The help prints the statuses in this order. A new status needs an entry here to show up there,
// and since the help text calls the numbers stable, existing ones should keep their value.
const std::vector<ExitStatusInfo>& ExitStatuses() {
  static const std::vector<ExitStatusInfo> statuses = {
      {EXIT_STATUS_OK, "success"},
      {EXIT_STATUS_FAILED, "the operation failed for another reason (the message says why)"},
      {EXIT_STATUS_USAGE, "bad command line"},
      {EXIT_STATUS_LOCAL_FILE, "a local file or directory cannot be read or written"},
      {EXIT_STATUS_NO_SERVER, "no server reachable: no attempt got a complete answer"},
      {EXIT_STATUS_HTTP_ERROR, "the servers answered with HTTP errors only"},
      {EXIT_STATUS_MD5_MISMATCH, "content arrived but does not match its .md5 companion"},
      {EXIT_STATUS_MD5_MISSING, "content arrived but its .md5 companion is missing (--no-md5)"},
      {EXIT_STATUS_OUTPUT, "standard output could not be written"},
  };
  return statuses;
}

std::string ExitStatusHelp() {
  std::string text =
      "Exit status (stable; of several failed attempts the one that got furthest):\n";
  for (const auto& status : ExitStatuses()) {
    std::string code = std::to_string(status.nStatus);
    // Pads the number to five characters so that the meanings line up: "2" becomes "2" and four
    // blanks. resize would also cut anything longer than five.
    code.resize(5, ' ');
    text += "  " + code + status.pszMeaning + "\n";
  }
  // Added by hand because it stands for a whole range, one status per signal number, and so has no
  // entry of its own in the table. Ctrl-C is signal 2, hence 128 + 2 = 130.
  text +=
      "  128+N interrupted by signal N (130 for Ctrl-C), after cleaning up; a signal\n"
      "        inherited as ignored (nohup) stays ignored\n";
  return text;
}

// The commands that move data over the server list.
std::vector<CommandInfo> TransferCommands() {
  return {
      {"download",
       "URL FILE [URL FILE]... [--mode memory|range|resume|max-speed] [--no-md5] "
       "[--no-server-list] [--cache-proxy] [--timeout MS] [--header H]... [--json]",
       "download files over the server list, verified against their .md5 companions",
       "Downloads each URL into its FILE, one after the other in one process, so that the\n"
       "server that delivered the first file is tried first for the next one. The URL's host\n"
       "is replaced by the configured server domains in turn until one delivers a content\n"
       "that matches the URL's \".md5\" companion file. Tells on standard error every failed\n"
       "attempt, the server that delivered, the route taken and the verified MD5. FILE is\n"
       "written only when the download succeeded; a failed download leaves no file behind\n"
       "(the resume mode keeps its partial file \".FILE.nivexctl-partial\" beside FILE for the\n"
       "next run). FILE '-' writes the verified content to standard output. When standard\n"
       "error is a terminal, a progress line runs there for transfers longer than a second.\n"
       "Options:\n"
       "  --mode MODE        memory (default): whole answer in memory, then the file;\n"
       "                     range: ranged download straight into the file;\n"
       "                     resume: continue a partial file of an earlier run;\n"
       "                     max-speed: speed-limited download into the file\n"
       "  --no-md5           do not verify against the .md5 companion file\n"
       "  --cache-proxy      ask the agent's servers for a cache proxy or redirect\n"
       "                     location first\n"
       "  --json             one JSON object on standard output, also on failure: the\n"
       "                     last download's members, every download in \"downloads\"\n",
       {{"mode", OPTION_VALUE},
        {"cache-proxy", OPTION_FLAG},
        {"no-md5", OPTION_FLAG},
        {"no-server-list", OPTION_FLAG},
        {"timeout", OPTION_VALUE},
        {"header", OPTION_REPEATED},
        {"json", OPTION_FLAG}},
       RunDownload},
      {"get",
       "URL [--no-md5] [--no-server-list] [--timeout MS] [--header H]...",
       "GET a URL over the server list; the answer goes to standard output",
       "Fetches URL into memory over the server list (verified against its .md5 companion\n"
       "unless --no-md5) and writes the answer, unchanged, to standard output.\n"
       "Options:\n"
       "  --no-md5           do not verify against the .md5 companion file\n",
       {{"no-md5", OPTION_FLAG},
        {"no-server-list", OPTION_FLAG},
        {"timeout", OPTION_VALUE},
        {"header", OPTION_REPEATED}},
       RunGet},
      {"post",
       "URL BODY|@FILE|@- [--no-server-list] [--timeout MS] [--header H]...",
       "POST a body over the server list; the answer goes to standard output",
       "Sends BODY (or the content of FILE when the argument starts with '@', standard input\n"
       "for '@-') as a POST over the server list (CDN hosts are skipped) and writes the\n"
       "answer to standard output.\n"
       "Options:\n",
       {{"no-server-list", OPTION_FLAG}, {"timeout", OPTION_VALUE}, {"header", OPTION_REPEATED}},
       RunPost},
      {"upload",
       "URL FILE|- [--no-server-list] [--timeout MS] [--header H]...",
       "upload a file over the server list; the answer goes to standard output",
       "Uploads FILE (standard input, as the file 'stdin', for '-') as a POST over the server\n"
       "list (CDN hosts are skipped) and writes the answer to standard output.\n"
       "Options:\n",
       {{"no-server-list", OPTION_FLAG}, {"timeout", OPTION_VALUE}, {"header", OPTION_REPEATED}},
       RunUpload},
  };
}

// The commands that show or change the host's state.
std::vector<CommandInfo> HostCommands() {
  return {
      {"config",
       "[--json]",
       "show the effective server domain configuration",
       "Shows what the library uses after reading domaincfg.ini: the HTTP and TCP server\n"
       "domains in the order they are tried (configured ones first, then the defaults),\n"
       "the switches, the SOCKS5 proxy, and the file's path and modification time.\n"
       "Options:\n"
       "  --json             one JSON object on standard output, also on failure\n",
       {{"json", OPTION_FLAG}},
       RunConfig},
      {"uuid",
       "[--json]",
       "show the host identity (UUID)",
       "Reads the identity file \"ui_ud\" of the global configuration directory and prints\n"
       "the host's UUID. Fails when there is no valid identity file.\n"
       "Options:\n"
       "  --json             one JSON object on standard output, also on failure\n",
       {{"json", OPTION_FLAG}},
       RunUuid},
      {"identity",
       "write UUID [--json]",
       "write the host identity file",
       "Writes UUID, enciphered, into the identity file \"ui_ud\" of the global\n"
       "configuration directory, reads it back and prints where it was written.\n"
       "Options:\n"
       "  --json             one JSON object on standard output, also on failure\n",
       {{"json", OPTION_FLAG}},
       RunIdentity},
      {"stack",
       "PID [--json]",
       "show the kernel stack of every thread of a process",
       "Prints the kernel stack of each thread of process PID (reading kernel stacks needs\n"
       "root; an unreadable stack shows empty).\n"
       "Options:\n"
       "  --json             one JSON object on standard output, also on failure\n",
       {{"json", OPTION_FLAG}},
       RunStack},
      {"monitor",
       "[--seconds N] [--duration S] [--max-cpu P] [--max-mem MB] [--max-load L] [--io] "
       "[--watch PID...] [--json]",
       "run the resource monitor on this process and report what it sees",
       "Runs a resource monitor inside nivexctl itself: prints every event (CPU, memory, IO,\n"
       "descriptor or load breach) as it happens and a report of the period every N seconds,\n"
       "until S seconds have passed or it is interrupted (Ctrl-C).\n"
       "Options:\n"
       "  --seconds N        period of the reports (default 10)\n"
       "  --duration S       stop after S seconds (default: run until interrupted)\n"
       "  --max-cpu P        CPU limit in percent (default 10; 0 switches the check off)\n"
       "  --max-mem MB       memory limit in MB (default 200; 0 switches the check off)\n"
       "  --max-load L       limit of the 15-minute load average (default none: the load is\n"
       "                     reported, no event)\n"
       "  --io               check the IO rates too\n"
       "  --watch PID...     watch these processes (their CPU per cycle in every report and\n"
       "                     IO breach)\n"
       "  --json             one JSON object per event and report on standard output (one\n"
       "                     line each); a failure is one object too\n",
       {{"seconds", OPTION_VALUE},
        {"duration", OPTION_VALUE},
        {"max-cpu", OPTION_VALUE},
        {"max-mem", OPTION_VALUE},
        {"max-load", OPTION_VALUE},
        {"io", OPTION_FLAG},
        {"watch", OPTION_LIST},
        {"json", OPTION_FLAG}},
       RunMonitor},
  };
}

const std::vector<CommandInfo>& Commands() {
  static const std::vector<CommandInfo> commands = [] {
    std::vector<CommandInfo> all = TransferCommands();
    for (CommandInfo& command : HostCommands()) all.push_back(std::move(command));
    return all;
  }();
  return commands;
}

// Compares the whole name and its case, so neither "Get" nor "down" finds a command. The result is
// null for an unknown name and also for the empty string that FindCommand returns when no command
// was given, so callers must check it. Otherwise it points into the static table and stays valid
// while the program runs.
const CommandInfo* FindCommandInfo(const std::string& name) {
  for (const auto& command : Commands()) {
    if (name == command.pszName) return &command;
  }
  return nullptr;
}

std::string UsageLine(const CommandInfo& command) {
  // The first part has to be a std::string: adding two C strings with + would not compile.
  return std::string("usage: nivexctl ") + command.pszName + " " + command.pszUsage;
}

void PrintGeneralHelp() {
  std::cout << kGeneralUsage
            << "\n\n"
               "The agent's common library from the command line.\n\nCommands:\n";
  for (const auto& command : Commands()) {
    std::string name = command.pszName;
    // The longest names, "download" and "identity", have 8 letters, which leaves two blanks before
    // the summary. A name of 10 letters would touch its summary and a longer one would be cut, so
    // widen this column before adding one.
    name.resize(10, ' ');
    std::cout << "  " << name << command.pszSummary << "\n";
  }
  std::cout << "\nRun 'nivexctl COMMAND --help' for the options of a command.\n\n"
            << kCommonHelp << ExitStatusHelp();
}

void PrintCommandHelp(const CommandInfo& command) {
  std::string name = command.pszName;
  // Goes by name, not by the option list. A new command that takes the shared transfer options
  // must be added here, or its help will not show them.
  bool transfer = name == "download" || name == "get" || name == "post" || name == "upload";
  std::cout << UsageLine(command) << "\n\n"
            << command.pszHelp << (transfer ? kTransferHelp : "") << "\n"
            << kCommonHelp << ExitStatusHelp();
}

// Checks only the number of words after the command, not their content, and reports a wrong number
// by throwing CUsageError. Equal counts ask for an exact number, as with 1 and 1 for "stack". A
// range cannot express pairs such as the URL FILE pairs of "download".
void RequirePositional(const CParsedArgs& args, size_t minCount, size_t maxCount) {
  size_t n = args.Positional().size();
  if (n < minCount) throw CUsageError("missing argument");
  // Index maxCount is the first word too many: with a maximum of 1 and the words "12 34 56" the
  // message names '34'. The test above it guarantees that this word exists.
  if (n > maxCount) throw CUsageError("unexpected argument '" + args.Positional()[maxCount] + "'");
}

}  // namespace nivexctl
