#include "ToolRunner.h"

#include <json/json.h>

#include <memory>
#include <sstream>

namespace nivextest {

ToolResult RunTool(const std::vector<std::string>& args, int timeoutSeconds) {
  std::vector<std::string> argv = {NIVEXCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, timeoutSeconds);
}

ToolResult RunShell(const std::string& command, int timeoutSeconds) {
  return RunProgram({"/bin/sh", "-c", command}, timeoutSeconds);
}

bool ParseJsonLines(const std::string& text, std::vector<Json::Value>& values, std::string& error) {
  std::istringstream in(text);
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json::Value value;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      error = "not JSON: " + line + " (" + errors + ")";
      return false;
    }
    values.push_back(value);
  }
  return true;
}

}  // namespace nivextest
