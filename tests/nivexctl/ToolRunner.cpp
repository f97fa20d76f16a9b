#include "ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>

namespace nivextest {

namespace {

ToolResult Run(const std::vector<std::string>& argv, int timeoutSeconds) {
  ToolResult result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The child gets its own process group, so a time-out kills what it started too.
    setpgid(0, 0);
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.strOut, &result.strErr};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed || WIFSIGNALED(status)) {
    result.nStatus = 128 + (killed ? SIGKILL : WTERMSIG(status));
  } else {
    result.nStatus = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace

ToolResult RunTool(const std::vector<std::string>& args, int timeoutSeconds) {
  std::vector<std::string> argv = {NIVEXCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, timeoutSeconds);
}

ToolResult RunShell(const std::string& command, int timeoutSeconds) {
  return Run({"/bin/sh", "-c", command}, timeoutSeconds);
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
