/*
 * Turns the words after the program name into a command, its options and its positional arguments,
 * in two passes. FindCommand runs over the words with the common options alone, because the
 * command decides which further options are legal; Parse then repeats the walk with both option
 * tables and reports errors by throwing CUsageError. Both passes rest on LooksLikeOption,
 * SplitOption and FindSpec, so a change to one of these affects both. The parser keeps no state
 * between calls: the result is a CParsedArgs, which commands query by long option name.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace nivexctl {

namespace {

// A lone "-" is an ordinary word, so it can serve as a file argument or an option value. "-5"
// counts as an option.
bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// The first table wins when both hold the name. The result points into the caller's vector and is
// valid only as long as that vector.
const OptionSpec* FindSpec(const std::string& name, const std::vector<OptionSpec>& a,
                           const std::vector<OptionSpec>& b) {
  for (const auto* specs : {&a, &b}) {
    for (const auto& option : *specs) {
      if (option.strName == name) return &option;
    }
  }
  return nullptr;
}

// Splits "--name=value" into name and value; "-h", "-q" and "-v" are "--help", "--quiet" and
// "--verbose".
void SplitOption(const std::string& word, std::string& name, std::string& value, bool& hasValue) {
  static const std::pair<const char*, const char*> kShort[] = {
      {"-h", "help"}, {"-q", "quiet"}, {"-v", "verbose"}};
  // The aliases match whole words only: "-qv" is not "-q" and "-v" but an option named "qv".
  for (const auto& alias : kShort) {
    if (word == alias.first) {
      name = alias.second;
      hasValue = false;
      return;
    }
  }
  // One dash works like two, so "-json" is "--json".
  std::string body = word.compare(0, 2, "--") == 0 ? word.substr(2) : word.substr(1);
  // Splits at the first "=", so "--header=a=b" has the value "a=b". "--mode=" has a value, the
  // empty string.
  size_t eq = body.find('=');
  hasValue = eq != std::string::npos;
  name = hasValue ? body.substr(0, eq) : body;
  value = hasValue ? body.substr(eq + 1) : std::string();
}

}  // namespace

bool CParsedArgs::Has(const std::string& name) const { return m_mapValues.count(name) != 0; }

std::string CParsedArgs::Get(const std::string& name, const std::string& fallback) const {
  auto it = m_mapValues.find(name);
  // The fallback is for an absent option only: a flag that was given, or "--name=", returns the
  // empty string.
  return it == m_mapValues.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> CParsedArgs::GetAll(const std::string& name) const {
  auto it = m_mapValues.find(name);
  return it == m_mapValues.end() ? std::vector<std::string>() : it->second;
}

std::string CCommandLine::FindCommand(const std::vector<std::string>& args,
                                      const std::vector<OptionSpec>& commonOptions) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After "--" the next word is the command even if it starts with a dash, as in Parse.
    if (word == "--") return i + 1 < args.size() ? args[i + 1] : std::string();
    if (!LooksLikeOption(word)) return word;
    std::string name, value;
    bool hasValue = false;
    SplitOption(word, name, value, hasValue);
    const OptionSpec* option = FindSpec(name, commonOptions, {});
    // An option that takes a value swallows the next word; unknown options are reported by
    // Parse once the command is known.
    if (option != nullptr && option->eKind != OPTION_FLAG && !hasValue) ++i;
  }
  return std::string();
}

CParsedArgs CCommandLine::Parse(const std::vector<std::string>& args,
                                const std::vector<OptionSpec>& commonOptions,
                                const std::vector<OptionSpec>& commandOptions) {
  CParsedArgs parsed;
  bool optionsEnded = false;
  bool commandSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !LooksLikeOption(word)) {
      if (!commandSeen) {
        parsed.SetCommand(word);
        commandSeen = true;
      } else {
        parsed.AddPositional(word);
      }
      continue;
    }
    std::string name, value;
    bool hasValue = false;
    SplitOption(word, name, value, hasValue);
    const OptionSpec* option = FindSpec(name, commonOptions, commandOptions);
    if (option == nullptr) throw CUsageError("unknown option " + word);
    if (option->eKind == OPTION_FLAG) {
      if (hasValue) throw CUsageError("option --" + name + " takes no value");
      parsed.Add(name, "");
      continue;
    }
    if (option->eKind == OPTION_VALUE && parsed.Has(name)) {
      throw CUsageError("option --" + name + " given twice");
    }
    if (!hasValue) {
      // A value that starts with a dash must be written as "--name=-x"; the separate form is
      // refused, so that a forgotten value does not swallow the next option.
      if (i + 1 >= args.size() || LooksLikeOption(args[i + 1])) {
        throw CUsageError("option --" + name + " needs a value");
      }
      value = args[++i];
    }
    parsed.Add(name, value);
    // "--watch 12 34 --json" stores 12 above and 34 here, then stops at "--json". The words taken
    // here never become positional arguments.
    if (option->eKind == OPTION_LIST) {
      while (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) parsed.Add(name, args[++i]);
    }
  }
  return parsed;
}

uint64_t CCommandLine::ParseNumber(const std::string& text, uint64_t minValue, uint64_t maxValue,
                                   const std::string& what) {
  // The largest 19-digit number is below 2^64, so the conversion cannot overflow. Leading zeros
  // count towards the 19.
  bool digits = !text.empty() && text.size() <= 19;
  // Checked by hand because strtoull itself would accept leading blanks and a sign, and would turn
  // "-1" into a huge value.
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) throw CUsageError(what + " must be a whole number, not '" + text + "'");
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value < minValue || value > maxValue) {
    throw CUsageError(what + " must be between " + std::to_string(minValue) + " and " +
                      std::to_string(maxValue) + ", not " + text);
  }
  return value;
}

}  // namespace nivexctl
