// CCommandLine: the argument parser of nivexctl.
//
// A command line is "nivexctl [common options] COMMAND [arguments and options]". Options may
// stand anywhere after the program name, as "--name value" or "--name=value"; "--" ends the
// options. The command names which options it takes (on top of the common ones) and how many
// positional arguments; anything else is a usage error.
//
// Failure: Parse throws CUsageError with a one-line reason; the caller prints it with the
// command's usage line and exits with status 2. Nothing here touches the library.
// Not thread-safe; used once, on the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace nivexctl {

// A bad command line: the message is the one-line reason shown to the user.
class CUsageError : public std::runtime_error {
 public:
  explicit CUsageError(const std::string& message) : std::runtime_error(message) {}
};

enum EOptionKind {
  OPTION_FLAG,      // --name, no value
  OPTION_VALUE,     // --name VALUE, at most once
  OPTION_REPEATED,  // --name VALUE, any number of times
  OPTION_LIST,      // --name VALUE [VALUE...]: takes every following word up to the next option
};

struct OptionSpec {
  std::string strName;  // without the leading "--"
  EOptionKind eKind;
};

// The result of a parse: options by name (a flag holds one empty value) and the positional
// arguments after the command, in order.
class CParsedArgs {
 public:
  bool Has(const std::string& name) const;
  // The value of a VALUE option, or fallback when it is absent.
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  // Every value of an option, in command-line order (empty when absent).
  std::vector<std::string> GetAll(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return m_vecPositional; }
  const std::string& Command() const { return m_strCommand; }

  void SetCommand(const std::string& command) { m_strCommand = command; }
  void Add(const std::string& name, const std::string& value) {
    m_mapValues[name].push_back(value);
  }
  void AddPositional(const std::string& value) { m_vecPositional.push_back(value); }

 private:
  std::string m_strCommand;
  std::map<std::string, std::vector<std::string>> m_mapValues;
  std::vector<std::string> m_vecPositional;
};

class CCommandLine {
 public:
  // Finds the command: the first word that is neither an option of commonOptions nor its
  // value. Empty when there is none (no command, or only options).
  static std::string FindCommand(const std::vector<std::string>& args,
                                 const std::vector<OptionSpec>& commonOptions);

  // Parses args (without the program name) against the common and the command's options.
  // Throws CUsageError for an unknown option, a missing or surplus value, a repeated single
  // option or an option value that looks like an option.
  static CParsedArgs Parse(const std::vector<std::string>& args,
                           const std::vector<OptionSpec>& commonOptions,
                           const std::vector<OptionSpec>& commandOptions);

  // Whole-number option values, in [minValue, maxValue]; what names the value in the message.
  static uint64_t ParseNumber(const std::string& text, uint64_t minValue, uint64_t maxValue,
                              const std::string& what);
};

}  // namespace nivexctl
