#include "Report.h"

#include "EngineLog.h"
#include "ErrnoMap.h"
#include "vek/LogMessage.h"
#include "vek/ToolUtil.h"
#include "vek/UrlUtil.h"

namespace vek {
namespace httpimpl {

void Report(HttpUtilInfo& info, const char* operation, bool bSuccess, const Outcome& outcome) {
  info.nHttpCode = static_cast<int32_t>(outcome.nStatus);
  info.nCurlCode = static_cast<int32_t>(outcome.eCurl);
  if (bSuccess) {
    if (CLogMessage::GetInstance()->IsEnabled(VEK_LOG_DEBUG)) {
      VEK_LOG(VEK_LOG_DEBUG, "%s ok : %s, http code : %ld", operation,
              CUrlUtil::ForLog(info.strUrl).c_str(), outcome.nStatus);
    }
    return;
  }
  std::string detail = outcome.strDetail;
  if (detail.empty()) detail = "HTTP status is not a success";
  VEK_LOG(VEK_LOG_WARN, "%s fail : %s, http code : %ld, curl ret : %d, %s", operation,
          CUrlUtil::ForLog(info.strUrl).c_str(), outcome.nStatus, static_cast<int>(outcome.eCurl),
          detail.c_str());
  CToolUtil::SetLastErrorCode(ErrnoFor(outcome));
}

}  // namespace httpimpl
}  // namespace vek
