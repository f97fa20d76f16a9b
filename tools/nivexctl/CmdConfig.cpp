// nivexctl config: the server domain configuration in force after domaincfg.ini.

#include <json/json.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "GlobalDomainConfig.h"
#include "TransferOptions.h"
#include "common/NivexFileNames.h"
#include "vek/FileUtil.h"

namespace nivexctl {

namespace {

// One server list: what is configured, and what is handed out with the defaults.
struct DomainList {
  // Filled by the domain getters with their flag at false. Being in this list is what marks an
  // effective domain as configured.
  std::vector<std::string> vecConfigured;
  // Filled by the same getters with their flag at true; the order is kept, since it is the order
  // in which servers are tried.
  std::vector<std::string> vecEffective;
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The source of an effective domain is not stored but found by looking it up in the configured
// list, so a domain that is both configured and a default counts as configured. Both arrays are
// created as arrays, so an empty list comes out as [] and not as null.
Json::Value ListToJson(const DomainList& list) {
  Json::Value out(Json::objectValue);
  Json::Value configured(Json::arrayValue);
  for (const auto& domain : list.vecConfigured) configured.append(domain);
  Json::Value effective(Json::arrayValue);
  for (const auto& domain : list.vecEffective) {
    Json::Value item(Json::objectValue);
    item["domain"] = domain;
    item["source"] = Contains(list.vecConfigured, domain) ? "configured" : "default";
    effective.append(item);
  }
  out["configured"] = configured;
  out["effective"] = effective;
  return out;
}

void PrintList(const std::string& title, const DomainList& list) {
  std::cout << title << " (in the order they are tried):\n";
  if (list.vecEffective.empty()) std::cout << "  (none)\n";
  size_t n = 0;
  for (const auto& domain : list.vecEffective) {
    std::string padded = domain;
    // Padding lines up the source column; a name of 40 characters or more is printed whole and
    // pushes its column to the right.
    if (padded.size() < 40) padded.resize(40, ' ');
    std::cout << "  " << ++n << ". " << padded << "  "
              << (Contains(list.vecConfigured, domain) ? "configured" : "default") << "\n";
  }
}

// Local time with its UTC offset: 19 characters of date and time, a space and five of offset make
// 25, well within the buffer.
std::string TimeText(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char text[64];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

int RunConfig(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 0, 0);
  CLibrarySession session(context.strRoot);
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();

  DomainList http, tcp;
  config->GetHttpSrvDomain(http.vecConfigured, false);
  config->GetHttpSrvDomain(http.vecEffective, true);
  config->GetTcpSrvDomain(tcp.vecConfigured, false);
  config->GetTcpSrvDomain(tcp.vecEffective, true);
  // Credentials written into the proxy host are shown as "user:***@".
  std::string host = ShownHost(config->GetSock5ProxyHost());
  int port = config->GetSock5ProxyPort();
  bool proxy = !host.empty() && port > 0;  // the transfers use the proxy only then

  std::string path = nivex::filenames::DomainCfgPath(session.GlobalCfgPath());
  bool exists = vek::CFileUtil::IsFile(path);
  const time_t modified = exists ? vek::CFileUtil::GetFileLastModifiedTime(path).ToTime_t() : 0;

  if (context.bJson) {
    Json::Value out(Json::objectValue);
    out["root"] = session.RootPath();
    Json::Value file(Json::objectValue);
    file["path"] = path;
    file["exists"] = exists;
    file["modified"] = exists ? Json::Value(static_cast<Json::Int64>(modified)) : Json::Value();
    file["modified_text"] = exists ? Json::Value(TimeText(modified)) : Json::Value();
    out["file"] = file;
    out["http_domains"] = ListToJson(http);
    out["tcp_domains"] = ListToJson(tcp);
    Json::Value switches(Json::objectValue);
    switches["https_enable"] = config->IsEnableHttps();
    switches["disable_redirect"] = config->IsDisableRedirectRequest();
    switches["disable_modify_domain"] = config->IsDisableModifyDomain();
    switches["disable_cert"] = config->IsDisableCert();
    out["switches"] = switches;
    Json::Value sock5(Json::objectValue);
    sock5["host"] = host;
    sock5["port"] = port;
    sock5["in_use"] = proxy;
    out["sock5_proxy"] = sock5;
    PrintJsonLine(std::cout, out);
    return EXIT_STATUS_OK;
  }

  std::cout << "Installation root   " << session.RootPath() << "\n";
  std::cout << "domaincfg.ini       " << path << "\n";
  std::cout << "  modified          "
            << (exists ? TimeText(modified)
                       : std::string("(no such file: built-in defaults in force)"))
            << "\n\n";
  PrintList("HTTP server domains", http);
  std::cout << "\n";
  PrintList("TCP server domains", tcp);
  std::cout << "\nSwitches\n"
            << "  https_enable           " << YesNo(config->IsEnableHttps()) << "\n"
            << "  disable_redirect       " << YesNo(config->IsDisableRedirectRequest()) << "\n"
            << "  disable_modify_domain  " << YesNo(config->IsDisableModifyDomain()) << "\n"
            << "  disable_cert           " << YesNo(config->IsDisableCert()) << "\n";
  std::cout << "\nSOCKS5 proxy        ";
  if (proxy) {
    std::cout << host << ":" << port << "\n";
  } else {
    std::cout << "none";
    if (!host.empty() || port > 0)
      std::cout << " (host '" << host << "', port " << port << ": incomplete)";
    std::cout << "\n";
  }
  std::cout.flush();
  return EXIT_STATUS_OK;
}

}  // namespace nivexctl
