// nivexctl stack: the kernel stacks of a process's threads.
#include <sys/stat.h>

#include <json/json.h>

#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "NivexStack.h"

namespace nivexctl {

namespace {

// One thread's entry from the library's text. vecLines holds the stack lines without their line
// breaks, and stays empty when nothing stands between the brackets of the entry's stack.
struct ThreadStack {
  std::string strPath;
  std::vector<std::string> vecLines;
};

// The library's text is " " then, per thread, "\n path[FILE] stack[LINES]" where every line
// of LINES ends in "\n". Kernel stack lines hold brackets themselves ("[<0>] do_wait+0x..."),
// so an entry's stack ends at the last "]" before the next entry.
std::vector<ThreadStack> SplitStackText(const std::string& text) {
  static const std::string kEntry = "\n path[";
  static const std::string kStack = "] stack[";
  std::vector<ThreadStack> threads;
  // For " \n path[A] stack[x\n]" pos is 1, the path starts at 8, the stack at 17 and the closing
  // bracket is at 19, so the body is "x\n" and gives the single line "x".
  size_t pos = text.find(kEntry);
  while (pos != std::string::npos) {
    size_t pathStart = pos + kEntry.size();
    size_t next = text.find(kEntry, pathStart);
    size_t end = next == std::string::npos ? text.size() : next;
    size_t stackMark = text.find(kStack, pathStart);
    // A stack mark past end belongs to a later entry. Splitting stops here and keeps the threads
    // found so far.
    if (stackMark == std::string::npos || stackMark > end) break;
    ThreadStack thread;
    thread.strPath = text.substr(pathStart, stackMark - pathStart);
    size_t stackStart = stackMark + kStack.size();
    size_t close = text.rfind(']', end - 1);
    std::string body = close != std::string::npos && close >= stackStart
                           ? text.substr(stackStart, close - stackStart)
                           : std::string();
    size_t lineStart = 0;
    while (lineStart < body.size()) {
      size_t lineEnd = body.find('\n', lineStart);
      if (lineEnd == std::string::npos) lineEnd = body.size();
      thread.vecLines.push_back(body.substr(lineStart, lineEnd - lineStart));
      // Steps over the line break; after a last line without one this is body.size() + 1, which
      // ends the loop as well.
      lineStart = lineEnd + 1;
    }
    threads.push_back(thread);
    pos = next;
  }
  return threads;
}

}  // namespace

int RunStack(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 1, 1);
  // The count check above throws for a missing argument, so index 0 exists. The range keeps out 0,
  // which names no /proc directory.
  long pid = static_cast<long>(CCommandLine::ParseNumber(args.Positional()[0], 1, 4194304, "PID"));
  struct stat st;
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) {
    return context.Fail("no process with id " + std::to_string(pid));
  }
  std::string text = vek::CNivexStack::GetNivexStack(pid);
  std::vector<ThreadStack> threads = SplitStackText(text);

  if (context.bJson) {
    Json::Value out(Json::objectValue);
    out["pid"] = static_cast<Json::Int64>(pid);
    Json::Value list(Json::arrayValue);
    for (const auto& thread : threads) {
      Json::Value item(Json::objectValue);
      item["path"] = thread.strPath;
      // Made an array up front, so a thread without lines shows as [] and not as null.
      Json::Value lines(Json::arrayValue);
      for (const auto& line : thread.vecLines) lines.append(line);
      item["stack"] = lines;
      list.append(item);
    }
    out["threads"] = list;
    // The raw text goes out too, so that whatever the splitting leaves out can still be read.
    out["text"] = text;
    PrintJsonLine(std::cout, out);
    return EXIT_STATUS_OK;
  }
  std::cout << "Kernel stacks of process " << pid << " (" << threads.size() << " threads)\n";
  for (const auto& thread : threads) {
    std::cout << "\n" << thread.strPath << "\n";
    if (thread.vecLines.empty()) std::cout << "  (not readable)\n";
    for (const auto& line : thread.vecLines) std::cout << "  " << line << "\n";
  }
  std::cout.flush();
  return EXIT_STATUS_OK;
}

}  // namespace nivexctl
