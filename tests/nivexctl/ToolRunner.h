// Runs nivexctl as a child process and collects what it prints, for the tool's tests.
#pragma once

#include <string>
#include <vector>

#include "support/ProgramRunner.h"

namespace Json {
class Value;
}

namespace nivextest {

// Exit status (128 + signal when killed), standard output, standard error.
using ToolResult = ProgramResult;

// Runs the built nivexctl with args (stdin empty) and waits at most timeoutSeconds; a child
// still running then is killed and reported with status 128 + SIGKILL.
ToolResult RunTool(const std::vector<std::string>& args, int timeoutSeconds = 60);

// Runs a shell command line through /bin/sh, with the same collection and time limit.
ToolResult RunShell(const std::string& command, int timeoutSeconds = 60);

// Parses every non-empty line of text as one JSON value; false (with what failed in error) if
// a line is not JSON.
bool ParseJsonLines(const std::string& text, std::vector<Json::Value>& values, std::string& error);

}  // namespace nivextest
