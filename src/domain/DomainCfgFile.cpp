// Reading domaincfg.ini into the server domain store, and re-reading it when it changed.
//
// The file is read without the store's lock; what it says is then applied under one exclusive
// hold, so a reader of the store sees either everything of a parse or nothing of it.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "common/NoThrow.h"
#include "domain/FleetSettings.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

// Debian's SimpleIni header compiles its template bodies only where SI_IMPLEMENTATION is
// defined; its prebuilt library instantiates the wide-character readers and drags ICU in. Only
// the narrow-character reader is used here, so it is instantiated in this unit (hidden, like
// everything else of the library) and the converters that need ICU stay out.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace {
constexpr char kLogSource[] = "GlobalDomainConfig";
}  // namespace

namespace nivex {
namespace {

using CDomainCfgReader = CSimpleIniTempl<char, SI_GenericNoCase<char>, SI_ConvertA<char>>;

// domaincfg.ini holds a handful of short keys. The reader keeps the whole text and its entries
// in memory, so a larger file (a mistake or an attack) is refused before it is read.
constexpr uint64_t kMaxDomainCfgBytes = 1024 * 1024;

// What one parse found in the file, gathered before the store's lock is taken.
struct DomainCfgValues {
  bool bEnableHttps = true;
  bool bDisableDefaultDomain = false;
  bool bDisableModifyDomain = false;
  bool bDisableRedirect = false;
  bool bDisableCert = false;
  std::vector<std::string> vecTcpDomain;
  std::vector<std::string> vecHttpDomain;
  std::string strProxyHost;
  int32_t nProxyPort = -1;
  FleetSettings fleet;
};

// Reads the file's text into content, refusing one beyond the bound. reason gets the cause of a
// failure for the log.
bool ReadDomainCfgText(const std::string& path, std::string& content, std::string& reason) {
  const int64_t size = vek::CFileUtil::GetFileSize(path);
  if (size > static_cast<int64_t>(kMaxDomainCfgBytes)) {
    vek::CStringUtil::strprintf(reason, "larger than %llu bytes",
                                static_cast<unsigned long long>(kMaxDomainCfgBytes));
    return false;
  }
  // The bound applies again while reading, in case the file grew after the size was taken.
  if (!vek::CFileUtil::ReadFullFile(path, content, kMaxDomainCfgBytes)) {
    const int error = vek::CToolUtil::GetLastErrorCode();
    reason = (error == EFBIG) ? "larger than the bound" : std::strerror(error);
    return false;
  }
  return true;
}

// The length of the text's unnamed section: everything before the first line whose first
// character other than white space is "[". Only those lines are handed to the reader. It would
// merge the keys under an empty header ("[]", "[ ]") into the unnamed section; a "[" line that is
// not a header ends the unnamed section for the reader as well (it names the following keys'
// section), so no key after any such line is read. A UTF-8 byte order mark, which the reader
// skips, does not hide a header on the first line.
size_t UnnamedSectionLength(const std::string& text) {
  static const char kBom[] = "\xEF\xBB\xBF";
  size_t pos = text.compare(0, 3, kBom) == 0 ? 3 : 0;
  while (true) {
    pos = text.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string::npos) {
      return text.size();
    }
    if (text[pos] == '[') {
      return pos;
    }
    pos = text.find_first_of("\r\n", pos);
    if (pos == std::string::npos) {
      return text.size();
    }
  }
}

// A fleet setting in seconds, 0 (off) when absent. Like a switch, it always takes the file's
// value; one that is no number, negative or above the bound takes the default.
uint32_t FleetSeconds(const CDomainCfgReader& reader, const char* key) {
  const long seconds = reader.GetLongValue("", key, 0);
  if (seconds < 0 || seconds > static_cast<long>(CGlobalDomainConfig::kMaxFleetSeconds)) {
    return 0;
  }
  return static_cast<uint32_t>(seconds);
}

// Keys are read from the unnamed section only: the lines before the first section header.
void ReadDomainCfgValues(const CDomainCfgReader& reader, DomainCfgValues& values) {
  const char* const section = "";
  values.bEnableHttps = reader.GetBoolValue(section, "https_enable", true);
  values.bDisableDefaultDomain = reader.GetBoolValue(section, "disable_default_domain", false);
  values.bDisableModifyDomain = reader.GetBoolValue(section, "disable_modify_domain", false);
  values.bDisableRedirect = reader.GetBoolValue(section, "disable_redirect", false);
  values.bDisableCert = reader.GetBoolValue(section, "disable_cert", false);

  // Pieces are not trimmed; empty ones (two bars in a row, a leading or trailing bar) are
  // dropped by the split, so no entry of a list is ever empty.
  values.vecTcpDomain =
      vek::CStringUtil::stringSplit(reader.GetValue(section, "jsrv_srv_domain", ""), "|", false);
  values.vecHttpDomain =
      vek::CStringUtil::stringSplit(reader.GetValue(section, "update_srv_domain", ""), "|", false);
  values.strProxyHost = reader.GetValue(section, "sock5_proxy_host", "");

  // The reader gives a long; a value outside the stored 32-bit range would otherwise wrap into
  // some unrelated port, so it counts as unreadable and takes the default.
  const long port = reader.GetLongValue(section, "sock5_proxy_port", -1);
  values.nProxyPort = (port < INT32_MIN || port > INT32_MAX) ? -1 : static_cast<int32_t>(port);

  values.fleet.nRememberServerSeconds = FleetSeconds(reader, "remember_server_seconds");
  values.fleet.nOutageWaitSeconds = FleetSeconds(reader, "outage_wait_seconds");

  // The lock-in switch only makes sense once both lists are set by the file.
  if (values.vecTcpDomain.empty() || values.vecHttpDomain.empty()) {
    values.bDisableModifyDomain = false;
  }
}

// The fleet settings a parse turned on (both are off by default, and then say nothing).
void LogFleetSettings(const FleetSettings& fleet) {
  if (fleet.nRememberServerSeconds > 0) {
    VEK_LOG(vek::VEK_LOG_INFO, "remember server seconds is %u", fleet.nRememberServerSeconds);
  }
  if (fleet.nOutageWaitSeconds > 0) {
    VEK_LOG(vek::VEK_LOG_INFO, "outage wait seconds is %u", fleet.nOutageWaitSeconds);
  }
}

}  // namespace
}  // namespace nivex

bool CGlobalDomainConfig::ParseConfig(const std::string& path) {
  return NIVEX_NO_THROW(kFail, "parse domaincfg", false, [&] {
    if (path.empty() || !vek::CFileUtil::IsFile(path)) {
      return false;
    }
    // Taken before the read: a rewrite during the read then differs from the stored time and
    // is parsed at the next check instead of being taken as seen.
    const int64_t modifiedTime =
        static_cast<int64_t>(vek::CFileUtil::GetFileLastModifiedTime(path).ToTime_t());

    std::string content;
    std::string reason;
    nivex::CDomainCfgReader reader(false, false, false);
    bool loaded = nivex::ReadDomainCfgText(path, content, reason);
    if (loaded) {
      const SI_Error rc = reader.LoadData(content.data(), nivex::UnnamedSectionLength(content));
      loaded = rc >= 0;
      if (!loaded) {
        vek::CStringUtil::strprintf(reason, "reader error %d", static_cast<int>(rc));
      }
    }
    if (!loaded) {
      VEK_LOG(vek::VEK_LOG_ERROR, "readConfig NetWorkConfigFilePath Fail");
      VEK_LOG(vek::VEK_LOG_WARN, "domaincfg %s not loaded: %s", path.c_str(), reason.c_str());
      return false;
    }

    nivex::DomainCfgValues values;
    nivex::ReadDomainCfgValues(reader, values);

    vek::CWriteLockUtil guard(m_rwLock);
    // The merges work on copies; the store itself changes below only by steps that cannot
    // fail, so the parse is applied whole or not at all.
    std::vector<std::string> tcp = m_vecTcpSrvDomain;
    std::vector<std::string> http = m_vecHttpSrvDomain;

    SetDomainType type = SET_DOMAIN_PREPEND;
    const bool bClearDefaults = values.bDisableDefaultDomain && values.bDisableModifyDomain;
    if (bClearDefaults) {
      VEK_LOG(vek::VEK_LOG_INFO,
              "disable default domain and disable modify domain, clear default domain");
      type = SET_DOMAIN_REPLACE;
    } else if (values.bDisableModifyDomain) {
      type = SET_DOMAIN_REPLACE;
    }
    // The workers test the modify switch as it stood before this parse, so a parse that sets
    // it still fills empty lists, and later parses cannot change lists that are not empty.
    DoSetSrvDomain(values.vecTcpDomain, tcp, type);
    DoSetSrvDomain(values.vecHttpDomain, http, type);

    m_nLastModifiedTime = modifiedTime;
    if (bClearDefaults) {
      m_vecDefaultTcpSrvDomain.clear();
      m_vecDefaultHttpSrvDomain.clear();
    }
    m_vecTcpSrvDomain.swap(tcp);
    m_vecHttpSrvDomain.swap(http);

    m_bEnableHttps = values.bEnableHttps;
    m_bDisableDefaultDomain = values.bDisableDefaultDomain;
    m_bDisableModifyDomain = values.bDisableModifyDomain;
    m_bDisableRedirect = values.bDisableRedirect;
    m_bDisableCert = values.bDisableCert;
    if (values.bDisableCert) {
      VEK_LOG(vek::VEK_LOG_INFO, "disable cert");
    }
    if (!values.strProxyHost.empty()) {
      m_strSock5ProxyHost.swap(values.strProxyHost);
    }
    if (values.nProxyPort > 0) {
      m_nSock5ProxyPort = values.nProxyPort;
    }
    nivex::FleetSettingsOf(this) = values.fleet;
    nivex::LogFleetSettings(values.fleet);
    return true;
  });
}

bool CGlobalDomainConfig::IsDomaincfgCurrent(const std::string& path) {
  return NIVEX_NO_THROW(kFail, "check domaincfg", false, [&] {
    const time_t modifiedTime = vek::CFileUtil::GetFileLastModifiedTime(path).ToTime_t();
    vek::CReadLockUtil guard(m_rwLock);
    return modifiedTime != 0 && static_cast<int64_t>(modifiedTime) == m_nLastModifiedTime;
  });
}

bool CGlobalDomainConfig::CheckDomaincfg(const std::string& path) {
  return NIVEX_NO_THROW(kFail, "check domaincfg", false, [&] {
    const time_t modifiedTime = vek::CFileUtil::GetFileLastModifiedTime(path).ToTime_t();
    {
      vek::CReadLockUtil guard(m_rwLock);
      if (static_cast<int64_t>(modifiedTime) == m_nLastModifiedTime) {
        return false;
      }
    }
    VEK_LOG(vek::VEK_LOG_INFO, "domaincfg is modify, time is %u",
            static_cast<unsigned>(modifiedTime));
    return ParseConfig(path);
  });
}
