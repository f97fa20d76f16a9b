#include "HttpTransfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <memory>

#include "PosixIo.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"
#include "vek/ToolUtil.h"
#include "vek/UrlUtil.h"

namespace vek {
namespace httpimpl {

namespace {

bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && strncasecmp(text, prefix, n) == 0;
}

// Digits only, no sign, no overflow.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// The first coding of a Transfer-Encoding value that is not chunked (lower case, without
// parameters, at most 64 characters), or empty when there is none.
std::string UnaskedCoding(const std::string& value) {
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find(',', begin);
    if (end == std::string::npos) end = value.size();
    std::string coding = Trim(value.substr(begin, end - begin));
    coding = Trim(coding.substr(0, coding.find(';')));
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!coding.empty() && coding != "chunked") return coding.substr(0, 64);
    begin = end + 1;
  }
  return std::string();
}

// One line of a response head (the status line or a header line); 0 refuses the answer.
size_t ReadHeadLine(char* data, size_t length, ResponseHead& head) {
  // Called for every header line of every request: only lines starting with one of these
  // letters matter.
  const char first = length > 0 ? static_cast<char>(data[0] | 0x20) : '\0';
  if (first != 'h' && first != 'c' && first != 't' && first != 'e' && first != 'l' &&
      first != 'd') {
    return length;
  }
  if (StartsWithNoCase(data, length, "HTTP/")) {
    head = ResponseHead();
    std::string line(data, length);
    size_t space = line.find(' ');
    if (space != std::string::npos)
      head.nStatus = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return length;
  }
  if (StartsWithNoCase(data, length, "content-length:")) {
    uint64_t value = 0;
    if (!head.bTransferCoded && ParseUnsigned(Trim(std::string(data + 15, length - 15)), value) &&
        value <= static_cast<uint64_t>(INT64_MAX)) {
      head.nContentLength = static_cast<int64_t>(value);
    }
  } else if (StartsWithNoCase(data, length, "transfer-encoding:")) {
    // The coding overrides any Content-Length (libcurl reads the body by the coding too), so no
    // check is ever made on a length that the body does not keep.
    head.bTransferCoded = true;
    head.nContentLength = -1;
    head.strUnaskedCoding = UnaskedCoding(std::string(data + 18, length - 18));
    if (!head.strUnaskedCoding.empty()) return 0;
  } else if (StartsWithNoCase(data, length, "content-range:")) {
    ParseContentRange(Trim(std::string(data + 14, length - 14)), head);
  } else if (StartsWithNoCase(data, length, "etag:")) {
    head.strETag = Trim(std::string(data + 5, length - 5));
  } else if (StartsWithNoCase(data, length, "last-modified:")) {
    head.strLastModified = Trim(std::string(data + 14, length - 14));
  } else if (StartsWithNoCase(data, length, "date:")) {
    head.strDate = Trim(std::string(data + 5, length - 5));
  }
  return length;
}

// Called by libcurl at least once a second while a transfer runs, also when nothing moves.
int ProgressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t upTotal, curl_off_t up) {
  TransferContext& context = *static_cast<TransferContext*>(user);
  if (context.pAbort && context.pAbort->load()) return 1;
  auto now = std::chrono::steady_clock::now();
  // Bytes are due to move while a body is being sent and once the answer has begun; in between
  // the server may think as long as the caller's time limit allows.
  const bool watching = context.head.nStatus != 0 || (upTotal > 0 && up < upTotal);
  if (!watching || !context.bWatching) {
    context.bWatching = watching;
    context.nLastDown = down;
    context.nLastUp = up;
    context.lastMove = now;
    return 0;
  }
  if (down != context.nLastDown || up != context.nLastUp) {
    context.nLastDown = down;
    context.nLastUp = up;
    context.lastMove = now;
    return 0;
  }
  if (now - context.lastMove >= std::chrono::seconds(context.nStallSeconds)) {
    context.bStalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

size_t HeadCallback(char* data, size_t size, size_t count, void* user) {
  // libcurl is C: no exception may pass through it. Returning less than the length aborts.
  try {
    return ReadHeadLine(data, size * count, *static_cast<ResponseHead*>(user));
  } catch (...) {
    return 0;
  }
}

bool ParseContentRange(const std::string& value, ResponseHead& head) {
  head.bHasContentRange = false;
  head.bRangeUnsatisfied = false;
  head.nRangeTotal = -1;
  if (value.size() < 6 || strncasecmp(value.c_str(), "bytes ", 6) != 0) return false;
  std::string rangeText = Trim(value.substr(6));
  size_t slash = rangeText.find('/');
  if (slash == std::string::npos) return false;
  std::string range = rangeText.substr(0, slash);
  std::string total = rangeText.substr(slash + 1);
  uint64_t number = 0;
  if (total != "*") {
    if (!ParseUnsigned(total, number) || number > static_cast<uint64_t>(INT64_MAX)) return false;
    head.nRangeTotal = static_cast<int64_t>(number);
  }
  if (range == "*") {
    if (head.nRangeTotal < 0) return false;
    head.bRangeUnsatisfied = true;
    head.bHasContentRange = true;
    return true;
  }
  size_t dash = range.find('-');
  uint64_t first = 0, last = 0;
  if (dash == std::string::npos || !ParseUnsigned(range.substr(0, dash), first) ||
      !ParseUnsigned(range.substr(dash + 1), last) || last < first ||
      (head.nRangeTotal >= 0 && last >= static_cast<uint64_t>(head.nRangeTotal))) {
    head.nRangeTotal = -1;
    return false;
  }
  head.nRangeFirst = first;
  head.nRangeLast = last;
  head.bHasContentRange = true;
  return true;
}

bool ValidateRecord(const HttpUtilInfo& info, Outcome& outcome) {
  auto refuse = [&outcome](CURLcode code, const char* why) {
    outcome.eCurl = code;
    outcome.nStatus = 0;
    outcome.strDetail = why;
    return false;
  };
  if (info.strUrl.empty()) return refuse(CURLE_URL_MALFORMAT, "empty URL");
  // Only http and https: any other scheme (file, ftp, gopher, dict, ...) and a URL without one
  // are refused before libcurl sees them.
  const std::string& url = info.strUrl;
  if (CUrlUtil::SchemeLength(url) == 0) {
    return refuse(CURLE_UNSUPPORTED_PROTOCOL, "only http and https URLs are allowed");
  }
  // The authority must name a host: libcurl would read "http:///x" as the host "x". Looked at
  // in place, as offsets into the URL (this runs for every request).
  const size_t begin = CUrlUtil::HostBegin(url);
  const size_t end = CUrlUtil::AuthorityEnd(url);
  // A bracketed host runs up to and with its bracket (none within the authority: no host);
  // any other up to the port's colon.
  const char* first = url.data() + begin;
  const char* last = url.data() + end;
  size_t hostSize = 0;
  if (first < last && *first == '[') {
    const char* close = std::find(first, last, ']');
    hostSize = close == last ? 0 : static_cast<size_t>(close + 1 - first);
  } else {
    hostSize = static_cast<size_t>(std::find(first, last, ':') - first);
  }
  if (hostSize == 0) return refuse(CURLE_URL_MALFORMAT, "malformed URL or no host");
  // Anything else libcurl cannot parse fails in libcurl (CURLE_URL_MALFORMAT) before it sends.
  if (info.nPort > 65535) return refuse(CURLE_BAD_FUNCTION_ARGUMENT, "port out of range");
  if (info.nTimeout == 0 || info.nTimeout > kMaxTimeLimitMs || info.nConnectTimeout == 0 ||
      info.nConnectTimeout > kMaxTimeLimitMs) {
    return refuse(CURLE_BAD_FUNCTION_ARGUMENT, "time limit out of range (1 ms to 24 h)");
  }
  for (const auto& line : info.vecHeaders) {
    // A line break inside a header line would let it write further header lines (or a body).
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      return refuse(CURLE_BAD_FUNCTION_ARGUMENT, "header line holds a line break");
    }
  }
  return true;
}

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

namespace {

// libcurl's built-in CA bundle and directory (the system store), read once from a fresh handle,
// so that a transfer without a CA file of its own can name them explicitly.
struct CaDefaults {
  std::string strFile;
  std::string strDir;
  bool bHasFile = false;
  bool bHasDir = false;
};

const CaDefaults& DefaultCa() {
  static const CaDefaults s_defaults = [] {
    CaDefaults d;
    CURL* handle = curl_easy_init();
    if (!handle) return d;
    char* value = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &value) == CURLE_OK && value) {
      d.strFile = value;
      d.bHasFile = true;
    }
    value = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &value) == CURLE_OK && value) {
      d.strDir = value;
      d.bHasDir = true;
    }
    curl_easy_cleanup(handle);
    return d;
  }();
  return s_defaults;
}

// Called by libcurl for every socket it opens (to a server or a proxy).
int SocketOptions(void* user, curl_socket_t socket, curlsocktype purpose) {
  const TransferContext& context = *static_cast<const TransferContext*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && context.nUserTimeoutMs > 0) {
    const unsigned int ms = context.nUserTimeoutMs;
    // A hint: where the kernel refuses it, the time limits still hold.
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

// The options every hop of an exchange shares: URL, protocols (http and https only), TLS
// verification with the record's CA file (or the system store), proxy (an empty one means
// direct, whatever the environment says), port, time limits, the stall watch, header lines,
// head callback and error buffer. Every hop has a fresh easy handle (see CCurlPool), so all of
// them are set every time. Redirects are not followed by libcurl (see Exchange).
void ApplyCommonOptions(CURL* handle, const HttpUtilInfo& info, const std::string& url,
                        int32_t port, uint32_t timeoutMs, const CHeaderList& headers,
                        TransferContext& context) {
  // Threads of the caller run transfers; libcurl must never raise signals in them.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty no-proxy list keeps the environment's no_proxy out.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeadCallback);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  // The options below differ from one transfer to the next.
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (CUrlUtil::IsHttp(url)) {
    // Plain HTTP verifies nothing (a redirect to https is a new hop with its own options).
  } else if (!info.strCertPath.empty()) {
    // The named file alone decides; the system's CA directory must not add to it.
    curl_easy_setopt(handle, CURLOPT_CAINFO, info.strCertPath.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    const CaDefaults& ca = DefaultCa();
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca.bHasFile ? ca.strFile.c_str() : nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, ca.bHasDir ? ca.strDir.c_str() : nullptr);
  }
  // An empty proxy string means "no proxy", which also overrides http_proxy and friends from
  // the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, info.strProxy.c_str());
  curl_easy_setopt(handle, CURLOPT_PORT, port >= 0 ? static_cast<long>(port) : 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(info.nConnectTimeout));
  // A peer that stops acknowledging what was sent (a server or proxy gone dark behind a kept
  // connection) is given up after the connect limit, like one that never answered the SYN: a
  // server that is only slow to answer acknowledges the request at once and waits on.
  context.nUserTimeoutMs = info.nConnectTimeout;
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &SocketOptions);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &context);
  // A kept connection that has been idle for a while is not used again: its server may have gone
  // dark meanwhile. On such a connection the request goes unacknowledged until TCP_USER_TIMEOUT
  // gives up, and then libcurl asks again on a fresh connection with the full connect limit:
  // twice the connect limit in all (measured behind a blackholed server: 20.9 s for a 10 s
  // limit, and still 12.5 s with a 2 s TCP_USER_TIMEOUT set on the reused connection). A fresh
  // connection fails within the connect limit. Requests in a row, such as a download and its
  // ".md5" companion, still share one connection.
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, kMaxReuseIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  // Stall watch: a transfer in which no byte moves for the stall limit ends, even when its time
  // limit is far away. (libcurl's own low-speed check averages over several seconds and would
  // notice a stall only seconds later.) A time limit within the stall limit strikes first anyway,
  // so such a transfer is spared the progress calls, unless it must be abortable.
  context.nStallSeconds = CHttpUtil::GetStallLimitSeconds();
  const bool watch = timeoutMs > context.nStallSeconds * 1000ull || context.pAbort;
  context.bWatching = false;
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, watch ? 0L : 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.Get());
  // libcurl copies the text; a "User-Agent:" line among the headers replaces it.
  const std::string userAgent = CHttpUtil::GetUserAgent();
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.empty() ? nullptr : userAgent.c_str());
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context.head);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, context.szError);
}

namespace {

// What curl_easy_perform does, on the slot's kept multi handle (whose connection cache thus
// outlives the easy handle): run until the transfer is done; libcurl enforces its time limits.
CURLcode PerformOnMulti(CURL* handle, CURLM* multi) {
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  int running = 1;
  while (!done) {
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK && running > 0) code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (code == CURLM_OUT_OF_MEMORY)
      result = CURLE_OUT_OF_MEMORY;
    else if (code != CURLM_OK)
      result = CURLE_FAILED_INIT;
    if (code != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    }
    if (running == 0 && !done) break;  // cannot happen; never wait for nothing
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

}  // namespace

void Perform(CURL* handle, CURLM* multi, TransferContext& context, Outcome& outcome) {
  context.szError[0] = '\0';
  context.lastMove = std::chrono::steady_clock::now();
  outcome.eCurl = multi != nullptr ? PerformOnMulti(handle, multi) : curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  outcome.nStatus = status;
  long osErrno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  outcome.nOsErrno = osErrno;
  if (!context.head.strUnaskedCoding.empty()) {
    outcome.eCurl = CURLE_BAD_CONTENT_ENCODING;
    outcome.strDetail = "transfer coding " + context.head.strUnaskedCoding + " was not asked for";
  }
  if (context.bStalled && outcome.eCurl == CURLE_ABORTED_BY_CALLBACK) {
    outcome.bStalled = true;
    outcome.strDetail =
        "no byte moved for " + std::to_string(context.nStallSeconds) + " s (stall limit)";
  }
  if (outcome.eCurl != CURLE_OK && outcome.strDetail.empty()) {
    outcome.strDetail = context.szError[0] ? context.szError : curl_easy_strerror(outcome.eCurl);
  }
}

uint32_t RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 1 ? 1u : static_cast<uint32_t>(left);
}

namespace {

constexpr int kMaxRedirects = 5;

// Where a request goes: scheme, host and port (the scheme's default when the URL names none).
struct Origin {
  bool bHttps = false;
  std::string strHost;
  long nPort = 0;
  bool operator!=(const Origin& other) const {
    return bHttps != other.bHttps || nPort != other.nPort || strHost != other.strHost;
  }
};

// The origin of url; portOverride (the record's nPort, while it applies) wins when it names a
// port.
Origin OriginOf(const std::string& url, int32_t portOverride) {
  Origin origin;
  origin.bHttps = CUrlUtil::IsHttps(url);
  origin.strHost = CUrlUtil::HostName(url);
  origin.nPort = origin.bHttps ? 443 : 80;
  if (portOverride > 0) {
    origin.nPort = portOverride;
    return origin;
  }
  const size_t begin = CUrlUtil::HostBegin(url);
  const size_t end = CUrlUtil::AuthorityEnd(url);
  size_t colon = url[begin] == '[' ? url.find(']', begin) : begin;
  colon = colon < end ? url.find(':', colon) : std::string::npos;
  if (colon < end && colon + 1 < end) {
    uint64_t port = 0;
    // A port that is no number names no origin this one could be.
    origin.nPort = ParseUnsigned(url.substr(colon + 1, end - colon - 1), port) && port <= 65535
                       ? static_cast<long>(port)
                       : -1;
  }
  return origin;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void Stop(Outcome& outcome, CURLcode code, const char* detail) {
  outcome.eCurl = code;
  outcome.strDetail = detail;
}

}  // namespace

void Exchange(CCurlPool& pool, const HttpUtilInfo& info, const ExchangePlan& plan,
              TransferContext& context, Outcome& outcome) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.nTimeoutMs);
  std::string url = info.strUrl;
  EMethod method = plan.eMethod;
  context.pAbort = plan.pAbort;
  // The port override applies while the host is the request's own; the host-bound header lines
  // go only where the request's own origin is.
  const std::string host = CUrlUtil::HostName(info.strUrl);
  auto portFor = [&](const std::string& hopUrl) {
    return CUrlUtil::HostName(hopUrl) == host ? info.nPort : -1;
  };
  const Origin origin = OriginOf(info.strUrl, info.nPort);
  for (int hop = 0;; ++hop) {
    const int32_t port = portFor(url);
    const bool otherOrigin = hop > 0 && OriginOf(url, port) != origin;
    CPooledHandle handle(pool);
    CHeaderList headers(info, method != EMethod::kGet, otherOrigin);
    for (const std::string& line : plan.vecHeaders) headers.Add(line);
    outcome = Outcome();
    if (!handle.Get() || !headers.Ok()) return Stop(outcome, CURLE_OUT_OF_MEMORY, "out of memory");
    ApplyCommonOptions(handle.Get(), info, url, port,
                       hop == 0 ? plan.nTimeoutMs : RemainingMs(deadline), headers, context);
    if (!plan.fnSetup(handle.Get(), method, outcome)) return;
    Perform(handle.Get(), handle.Multi(), context, outcome);
    if (outcome.eCurl != CURLE_OK || !IsRedirect(outcome.nStatus)) return;
    char* location = nullptr;
    if (curl_easy_getinfo(handle.Get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return;  // a redirect status without a place to go is the final answer
    }
    if (hop >= kMaxRedirects) {
      return Stop(outcome, CURLE_TOO_MANY_REDIRECTS, "more than 5 redirects");
    }
    std::string next = location;
    if (CUrlUtil::SchemeLength(next) == 0) {
      return Stop(outcome, CURLE_UNSUPPORTED_PROTOCOL,
                  "redirect to a scheme other than http or https refused");
    }
    // Whoever can answer one plain-HTTP redirect could read everything that followed it.
    if (CUrlUtil::IsHttps(url) && CUrlUtil::IsHttp(next)) {
      return Stop(outcome, CURLE_UNSUPPORTED_PROTOCOL, "redirect from https to http refused");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Stop(outcome, CURLE_OPERATION_TIMEDOUT, "time limit reached while redirected");
    }
    if (method != EMethod::kGet && outcome.nStatus != 307 && outcome.nStatus != 308) {
      method = EMethod::kGet;
    }
    // A 307 or 308 sends the body again, to wherever it points.
    if (method != EMethod::kGet && plan.bBodyHostBound && OriginOf(next, portFor(next)) != origin) {
      outcome.nLocalErrno = EPERM;
      return Stop(outcome, CURLE_UNSUPPORTED_PROTOCOL,
                  "redirect of a host-bound body to another origin refused");
    }
    url = std::move(next);
  }
}

bool Retryable(const Outcome& outcome, std::chrono::steady_clock::time_point deadline) {
  if (outcome.nLocalErrno != 0 || std::chrono::steady_clock::now() >= deadline) return false;
  if (outcome.eCurl == CURLE_OK) return outcome.nStatus >= 500;
  switch (outcome.eCurl) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_ABORTED_BY_CALLBACK:
      return outcome.bStalled;
    default:
      return false;
  }
}

int ErrnoFor(const Outcome& outcome) {
  if (outcome.nLocalErrno != 0) return outcome.nLocalErrno;
  if (outcome.bStalled) return ETIMEDOUT;
  switch (outcome.eCurl) {
    case CURLE_OK:
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return EINVAL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return EPROTONOSUPPORT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    case CURLE_TOO_MANY_REDIRECTS:
      return ELOOP;
    case CURLE_OUT_OF_MEMORY:
      return ENOMEM;
    case CURLE_COULDNT_CONNECT:
      return outcome.nOsErrno != 0 ? static_cast<int>(outcome.nOsErrno) : ECONNREFUSED;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return EPROTO;
    default:
      return outcome.nOsErrno != 0 ? static_cast<int>(outcome.nOsErrno) : EIO;
  }
  // The transfer completed but the answer was no success.
  switch (outcome.nStatus) {
    case 401:
    case 403:
    case 407:
      return EACCES;
    case 404:
    case 410:
      return ENOENT;
    default:
      return EIO;
  }
}

std::string UrlForLog(const std::string& url) { return CUrlUtil::ForLog(url); }

void Report(HttpUtilInfo& info, const char* operation, bool bSuccess, const Outcome& outcome) {
  info.nHttpCode = static_cast<int32_t>(outcome.nStatus);
  info.nCurlCode = static_cast<int32_t>(outcome.eCurl);
  if (bSuccess) {
    if (CLogMessage::GetInstance()->IsEnabled(VEK_LOG_DEBUG)) {
      VEK_LOG(VEK_LOG_DEBUG, "%s ok : %s, http code : %ld", operation,
              UrlForLog(info.strUrl).c_str(), outcome.nStatus);
    }
    return;
  }
  std::string detail = outcome.strDetail;
  if (detail.empty()) detail = "HTTP status is not a success";
  VEK_LOG(VEK_LOG_WARN, "%s fail : %s, http code : %ld, curl ret : %d, %s", operation,
          UrlForLog(info.strUrl).c_str(), outcome.nStatus, static_cast<int>(outcome.eCurl),
          detail.c_str());
  CToolUtil::SetLastErrorCode(ErrnoFor(outcome));
}

bool WriteAll(int fd, const char* data, size_t size, int& err) {
  if (posixio::WriteAll(fd, data, size)) return true;
  err = errno;
  return false;
}

bool PWriteAll(int fd, const char* data, size_t size, uint64_t offset, int& err) {
  if (posixio::PWriteAll(fd, data, size, offset)) return true;
  err = errno;
  return false;
}

}  // namespace httpimpl
}  // namespace vek
