// The header lines of one hop as libcurl takes them, and the process-wide list of host-bound
// header names (CHttpUtil::SetHostBoundHeaders, AddHostBoundHeaders) whose lines go only to the
// request's own origin.
//
// A CHeaderList belongs to the hop that built it; the host-bound names may be set from any
// thread while transfers read them (a reader holds a consistent list while it builds one).
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// The record's header lines as a libcurl list, plus an empty "Expect:" (which stops libcurl from
// waiting for a 100 Continue before a body) unless the caller sent an Expect line. With
// bOtherOrigin set (a hop to another scheme, host or port than the request's), the lines of the
// host-bound header names are left out.
class CHeaderList {
 public:
  CHeaderList(const HttpUtilInfo& info, bool bHasBody, bool bOtherOrigin = false);
  ~CHeaderList() { curl_slist_free_all(m_pList); }
  CHeaderList(const CHeaderList&) = delete;
  CHeaderList& operator=(const CHeaderList&) = delete;
  void Add(const std::string& line);
  curl_slist* Get() const { return m_pList; }
  bool Ok() const { return m_bOk; }

 private:
  curl_slist* m_pList = nullptr;
  bool m_bOk = true;
};

// The host-bound header names, process-wide: names replace the list, or with bAdd join it.
void SetHostBoundHeaderNames(const std::vector<std::string>& names, bool bAdd);

}  // namespace httpimpl
}  // namespace vek
