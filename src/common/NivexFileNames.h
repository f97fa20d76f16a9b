// The names of the files the library and its tool make or read in an installation and beside a
// download, and the functions that build them from a directory, a target or a URL. No other file
// of the tree spells one of them; log lines and help texts that mention a name keep it as
// written text, since people read them and log readers match them.
//
// The names the platform libraries make themselves (the staging file of a replacement, the
// validator of a resumable download, the rotated log files) are in platform/vekUtil/src/
// FileNames.h: those libraries know nothing of this one, so their names live with them, and this
// header builds on theirs for its own hidden files.
//
// Header-only (target nivexFileNames): the library's units and the tool include it; nothing of it
// is exported.
#pragma once

#include <string>

#include "FileNames.h"

namespace nivex {
namespace filenames {

// The installation under its root (CNivexPathInfo): "<root>/nivex_client" and
// "<root>/globalcfg", the global configuration directory of the files below.
constexpr char kClientDir[] = "nivex_client";
constexpr char kGlobalCfgDir[] = "globalcfg";

// "<dir>/<name>", built in one allocation: some of these names are built for every request.
inline std::string InDir(const std::string& dir, const char* name) {
  const size_t nameSize = std::char_traits<char>::length(name);
  std::string path;
  path.reserve(dir.size() + 1 + nameSize);
  path.append(dir).append(1, '/').append(name, nameSize);
  return path;
}

inline std::string ClientDir(const std::string& root) { return InDir(root, kClientDir); }
inline std::string GlobalCfgDir(const std::string& root) { return InDir(root, kGlobalCfgDir); }

// The server domain configuration, read at start and again when it changed (CGlobalDomainConfig).
constexpr char kDomainCfgFile[] = "domaincfg.ini";
// The host identity file, enciphered (CNivexInfo).
constexpr char kUuidFile[] = "ui_ud";
// The CA file of the HTTPS transfers when the caller names none (CHttpWork).
constexpr char kDefaultCertFile[] = "nivex.crt";

inline std::string DomainCfgPath(const std::string& globalCfgDir) {
  return InDir(globalCfgDir, kDomainCfgFile);
}
inline std::string UuidFilePath(const std::string& globalCfgDir) {
  return InDir(globalCfgDir, kUuidFile);
}
inline std::string DefaultCertPath(const std::string& globalCfgDir) {
  return InDir(globalCfgDir, kDefaultCertFile);
}

// The MD5 companion of a download: the file at the download's URL with ".md5" appended.
constexpr char kMd5CompanionSuffix[] = ".md5";

inline std::string Md5CompanionUrl(const std::string& url) { return url + kMd5CompanionSuffix; }
inline bool IsMd5CompanionUrl(const std::string& url) {
  const size_t suffix = sizeof(kMd5CompanionSuffix) - 1;
  return url.size() >= suffix && url.compare(url.size() - suffix, suffix, kMd5CompanionSuffix) == 0;
}

// The tool's resumable download continues ".<name>.nivexctl-partial" beside the user's FILE, so
// that the next run finds it.
constexpr char kPartialSuffix[] = ".nivexctl-partial";

inline std::string PartialPath(const std::string& target) {
  return vek::filenames::HiddenBeside(target, kPartialSuffix);
}

// The tool's private temporary directories (mkdtemp, mode 0700) under the temporary directory,
// "nivexctl-<purpose>-XXXXXX": "stdout" holds a download to standard output as its file
// "download", "stdin" the standard input of an upload as its file "stdin".
constexpr char kStdoutDirPurpose[] = "stdout";
constexpr char kStdinDirPurpose[] = "stdin";

inline std::string PrivateTempDirPattern(const std::string& tmpDir, const std::string& purpose) {
  return tmpDir + "/nivexctl-" + purpose + "-XXXXXX";
}
inline std::string StdoutFilePath(const std::string& dir) { return dir + "/download"; }
inline std::string StdinFilePath(const std::string& dir) { return dir + "/stdin"; }

}  // namespace filenames
}  // namespace nivex
