#include "HeaderList.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

namespace {

// The host-bound header names, each with its colon, in lower case. Replaced whole, so a reader
// holds a consistent list for as long as it needs it.
CStdMutex g_hostBoundLock;
std::shared_ptr<const std::vector<std::string>> g_pHostBound VEK_GUARDED_BY(g_hostBoundLock);

std::shared_ptr<const std::vector<std::string>> HostBoundNames() VEK_EXCLUDES(g_hostBoundLock) {
  CStdLock guard(g_hostBoundLock);
  return g_pHostBound;
}

bool IsHostBound(const std::string& line, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) return true;
  }
  return false;
}

}  // namespace

void SetHostBoundHeaderNames(const std::vector<std::string>& names, bool bAdd) {
  auto list = std::make_shared<std::vector<std::string>>();
  CStdLock guard(g_hostBoundLock);
  if (bAdd && g_pHostBound) *list = *g_pHostBound;
  for (std::string name : names) {
    while (!name.empty() && (name.back() == ':' || name.back() == ' ')) name.pop_back();
    if (name.empty()) continue;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    name += ":";
    if (std::find(list->begin(), list->end(), name) == list->end()) list->push_back(name);
  }
  g_pHostBound = std::move(list);
}

CHeaderList::CHeaderList(const HttpUtilInfo& info, bool bHasBody, bool bOtherOrigin) {
  std::shared_ptr<const std::vector<std::string>> hostBound;
  if (bOtherOrigin) hostBound = HostBoundNames();
  bool hasExpect = false;
  for (const auto& line : info.vecHeaders) {
    if (line.empty()) continue;
    if (hostBound && IsHostBound(line, *hostBound)) continue;
    if (strncasecmp(line.c_str(), "expect:", 7) == 0) hasExpect = true;
    Add(line);
  }
  if (bHasBody && !hasExpect) Add("Expect:");
}

void CHeaderList::Add(const std::string& line) {
  curl_slist* grown = curl_slist_append(m_pList, line.c_str());
  if (!grown) {
    m_bOk = false;
    return;
  }
  m_pList = grown;
}

}  // namespace httpimpl
}  // namespace vek
