// The options that every transfer command shares (--timeout, --header, --no-server-list,
// --no-md5) and the checks of URLs, read and validated before the library starts.
#pragma once

#include <string>
#include <vector>

#include "CommandLine.h"

namespace nivexctl {

struct TransferOptions {
  unsigned int nTimeoutMs = 30000;  // the engine's default transfer time limit
  bool bUseSrvDomain = true;
  bool bCheckMd5 = true;
  std::vector<std::string> vecHeaders;
};

// Throws CUsageError for a bad --timeout or --header.
TransferOptions ReadTransferOptions(const CParsedArgs& args);
// Throws CUsageError unless url is an http:// or https:// URL with a host.
void RequireHttpUrl(const std::string& url);
// The host (with port) of a URL, without the credentials of its authority; empty when none.
std::string HostOfUrl(const std::string& url);
// A URL or a host name as the tool shows it, in messages and JSON alike: credentials written
// into it are a secret. ShownUrl drops the "user:password@" of the authority (credentials end
// at its last "@": a password may hold one); ShownHost keeps the user and shows the password as
// "***" ("user:***@proxy").
std::string ShownUrl(const std::string& url);
std::string ShownHost(const std::string& host);
// A new private directory (mode 0700) of purpose name under $TMPDIR (or /tmp), named by
// nivex::filenames::PrivateTempDirPattern, for a transfer's file that only the tool sees; empty,
// with the reason in why, when it cannot be made.
std::string MakePrivateTempDir(const std::string& name, std::string& why);

}  // namespace nivexctl
