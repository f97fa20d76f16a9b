// CUrlUtil, the one reader of URLs as text: the http and https schemes in any letter case, the
// credentials that no log line may show (after any scheme, up to the last "@" of the authority,
// never an "@" of the path or query), and the host name.
#include <gtest/gtest.h>

#include <string>

#include "vek/UrlUtil.h"

using vek::CUrlUtil;

namespace {

TEST(UrlUtilTest, SchemesCredentialsAndHostTable) {
  struct Case {
    const char* url;
    size_t nScheme;     // SchemeLength
    const char* plain;  // WithoutCredentials
    const char* shown;  // ForLog
    const char* host;   // HostName
  };
  const Case cases[] = {
      {"http://h/p", 7, "http://h/p", "h/p", "h"},
      {"HTTPS://Host.Example:8443/p?q", 8, "HTTPS://Host.Example:8443/p?q", "Host.Example:8443/p?q",
       "host.example"},
      {"https://user:pw@h:1/p", 8, "https://h:1/p", "h:1/p", "h"},
      // A password may hold "@": the credentials end at the last "@" of the authority.
      {"http://user:p@ss@h/p", 7, "http://h/p", "h/p", "h"},
      // An "@" after the authority is part of the path or the query.
      {"http://h/p?mail=a@b", 7, "http://h/p?mail=a@b", "h/p?mail=a@b", "h"},
      {"http://h/a@b/c", 7, "http://h/a@b/c", "h/a@b/c", "h"},
      {"http://u:pw@[::1]:80/x", 7, "http://[::1]:80/x", "[::1]:80/x", "[::1]"},
      // Credentials go after any scheme, though only http and https are schemes of a transfer.
      {"ftp://u:pw@h/x", 0, "ftp://h/x", "h/x", "ftp"},
      {"h/x", 0, "h/x", "h/x", "h"},
      {"http://", 7, "http://", "", ""},
      {"", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CUrlUtil::SchemeLength(c.url), c.nScheme);
    EXPECT_EQ(CUrlUtil::IsHttp(c.url), c.nScheme == 7);
    EXPECT_EQ(CUrlUtil::IsHttps(c.url), c.nScheme == 8);
    EXPECT_EQ(CUrlUtil::WithoutCredentials(c.url), c.plain);
    EXPECT_EQ(CUrlUtil::ForLog(c.url), c.shown);
    EXPECT_EQ(CUrlUtil::HostName(c.url), c.host);
  }
}

}  // namespace
