// CInteropServer: a web server we did not write, Debian's apache2 or lighttpd, on 127.0.0.1, for
// the interop tests. Each object starts its own server as a foreground process of the test, from
// a configuration of its own in a directory of its own (never the system's configuration,
// services or ports), and stops it again: SIGTERM to its process group, SIGKILL after a few
// seconds, reaped, the directory removed. The server also gets SIGTERM when the test process
// dies, so none outlives its test.
//
// Each server listens on two free ports of 127.0.0.1, plain HTTP and TLS (the valid certificate
// of CTestPki::Shared()), and serves the files added with AddFile() at three places:
// - /NAME as it is;
// - /slow/NAME at about kSlowKiBps KiB/s (apache's mod_ratelimit, lighttpd's
//   connection.kbytes-per-second), for downloads that a test interrupts;
// - /gzip/NAME always gzip-compressed, whatever the client asked for (apache's mod_deflate with
//   force-gzip; lighttpd's mod_deflate, with the request's Accept-Encoding set by mod_setenv).
// Files get a modification time well in the past, so the servers' validators (ETag,
// Last-Modified) are strong.
//
// A free port can be taken by another process between the moment it is chosen and the server's
// bind: a server that cannot bind is started again on other ports (a few times). The server
// is checked to be ours by a token it must serve. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace nivextest {

enum class EServerKind { kApache, kLighttpd };

class CInteropServer {
 public:
  static constexpr int kSlowKiBps = 512;
  // 2020-01-01 00:00:00 UTC: the modification time of the files served.
  static constexpr time_t kFileTime = 1577836800;

  explicit CInteropServer(EServerKind kind);
  ~CInteropServer();
  CInteropServer(const CInteropServer&) = delete;
  CInteropServer& operator=(const CInteropServer&) = delete;

  bool IsRunning() const { return m_nPid > 0; }
  // Why the server did not start, with what it wrote.
  const std::string& Error() const { return m_strError; }
  const char* Name() const;
  EServerKind Kind() const { return m_eKind; }

  // Serves content as name (no slash), replacing what was served as name: a new file put in
  // place by a rename, with the modification time given.
  void AddFile(const std::string& name, const std::string& content, time_t mtime = kFileTime);
  // Also serves name + ".md5", the lower-case hexadecimal MD5 of content.
  void AddFileWithMd5(const std::string& name, const std::string& content,
                      time_t mtime = kFileTime);

  // http://127.0.0.1:<port><path> and https://127.0.0.1:<tls port><path>.
  std::string Url(const std::string& path) const;
  std::string TlsUrl(const std::string& path) const;
  // The status codes the server logged for path, in order (apache only: lighttpd buffers its
  // log); empty when unknown.
  std::string LoggedStatuses(const std::string& path) const;

  void Stop();

 private:
  bool StartOnce(bool& bRetry);
  void WriteConfig() const;
  bool WaitUntilServing(std::string& why);
  std::string InDir(const std::string& name) const { return m_strDir + "/" + name; }

  EServerKind m_eKind;
  std::string m_strDir;
  std::string m_strError;
  std::string m_strToken;
  pid_t m_nPid = -1;
  int m_nPort = 0;
  int m_nTlsPort = 0;
};

}  // namespace nivextest
