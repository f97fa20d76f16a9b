// The names of the files the platform libraries make beside a caller's file, and the functions
// that build them from the caller's target path. No other file of the tree spells one of them.
//
// Why two headers own the tree's file names, and this one is here: the platform libraries
// (libvekUtil, libvekHttp) make these files themselves and know nothing of the library above
// them, so their names cannot live in that library; the files of the agent and of its tool
// (domaincfg.ini, ui_ud, nivex.crt, the installation's folders, the tool's partial file) are
// named in src/common/NivexFileNames.h, which builds on this header for its hidden files. Log lines
// and help texts that mention a name keep it as written text: they are read by people and
// matched by log readers.
//
// Header-only (target vekFileNames): the units of both platform libraries, the library and the
// tool include it; nothing of it is exported.
#pragma once

#include <cstddef>
#include <string>

#include "vek/ToolUtil.h"

namespace vek {
namespace filenames {

// ".<name of target><suffix>" in target's directory: the form of every hidden file beside a
// target ("file" is "./.file<suffix>", "/file" is "/.file<suffix>").
inline std::string HiddenBeside(const std::string& target, const char* suffix) {
  const std::string dir = CToolUtil::GetFileDirPath(target);
  return (dir == "/" ? std::string() : dir) + "/." + CToolUtil::GetFileName(target) + suffix;
}

// The staging file of a replacement (CStagedFile), in the target's directory:
// ".<name>.<16 random lower-case hex digits>.stage". The target's name is cut to
// kMaxNameInStaging bytes, so the whole stays within a file name of 255 bytes.
constexpr char kStagingSuffix[] = ".stage";
constexpr size_t kStagingRandomDigits = 16;
constexpr size_t kMaxNameInStaging = 200;

inline std::string StagingName(const std::string& targetName, const std::string& randomDigits) {
  return "." + targetName.substr(0, kMaxNameInStaging) + "." + randomDigits + kStagingSuffix;
}

// Whether name is a staging name of a target named targetName (any random part).
inline bool IsStagingName(const std::string& targetName, const std::string& name) {
  const size_t base = targetName.size() < kMaxNameInStaging ? targetName.size() : kMaxNameInStaging;
  const size_t suffix = sizeof(kStagingSuffix) - 1;
  if (name.size() != 1 + base + 1 + kStagingRandomDigits + suffix) return false;
  if (name[0] != '.' || name.compare(1, base, targetName, 0, base) != 0 || name[1 + base] != '.') {
    return false;
  }
  if (name.compare(name.size() - suffix, suffix, kStagingSuffix) != 0) return false;
  for (size_t i = 0; i < kStagingRandomDigits; ++i) {
    const char c = name[2 + base + i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The validator of a resumable download (CSafeFile::ValidatorPath), beside its partial file at
// target: ".<name>.validator".
constexpr char kValidatorSuffix[] = ".validator";

inline std::string ValidatorPath(const std::string& target) {
  return HiddenBeside(target, kValidatorSuffix);
}

// The older log files of a rotated log file at path (CLogMessage::SetLogFile): "<path>.1" the
// newest, up to "<path>.<maxFiles>".
inline std::string RotatedLogPath(const std::string& path, unsigned generation) {
  return path + "." + std::to_string(generation);
}

}  // namespace filenames
}  // namespace vek
