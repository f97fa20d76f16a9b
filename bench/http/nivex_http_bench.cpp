// Benchmark driver for the library's transfers; run_bench.sh runs it beside its peers.
//
//   nivexHttpBench file KIND HOST PATH TARGET      one verified download from http://HOST/PATH
//                                                  into TARGET; KIND: memory (DownLoadFile, the
//                                                  argument form), record (DownLoadFileWithErrCode,
//                                                  the record form), range, resumable (continues
//                                                  what TARGET holds)
//   nivexHttpBench buffer HOST PATH                one verified DownLoadBuffer (argument form)
//   nivexHttpBench buffers COUNT HOST PATH LOGFILE [THREADS [CAFILE]]
//                                                  COUNT DownLoadBuffer calls without MD5,
//                                                  logging at level 4 into LOGFILE (no log file
//                                                  for "-"), shared out over THREADS threads
//                                                  (default 1); with CAFILE over HTTPS (the HTTPS
//                                                  switch on, CAFILE as the certificate file, HOST
//                                                  the TLS server)
//   nivexHttpBench failover HOST PATH DEAD...      first request with the DEAD hosts listed
//                                                  before HOST, then 100 more
//
// NIVEX_BENCH_LOG=PATH writes the log (all levels) into PATH. Each mode starts the library on a
// temporary root with an identity and a domaincfg.ini that lists HOST (after the DEAD hosts) as
// the only server domains, HTTPS off unless a CAFILE is given, and prints one line
// "mode=... seconds=... ok=..." on success.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "GlobalDomainConfig.h"
#include "IHttpInterface.h"
#include "NivexInfo.h"
#include "NivexInit.h"
#include "http/HttpWork.h"
#include "vek/LogMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// domaincfg.ini naming the benchmark's servers, HTTPS off, as an installed agent has one: the
// first request reads it and later requests no longer look for it.
void WriteDomainCfg(const std::string& root, const std::vector<std::string>& domains, bool https) {
  std::string joined;
  for (const std::string& domain : domains) {
    joined += (joined.empty() ? "" : "|") + domain;
  }
  const std::string path = root + "/globalcfg/domaincfg.ini";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr ||
      std::fprintf(file, "https_enable=%d\nupdate_srv_domain=%s\n", https ? 1 : 0, joined.c_str()) <
          0 ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

// A private root with an identity ("ui_ud") and a domaincfg.ini, as on an agent host, so the
// identity header is sent and neither file is looked for again on every request. With a CA
// file, HTTPS is switched on and the CA file is the certificate file ("nivex.crt").
std::string StartLibrary(const std::vector<std::string>& domains,
                         const std::string& caFile = std::string()) {
  char tmpl[] = "/tmp/nivex-bench-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (root == nullptr) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  vek::CLogMessage::GetInstance()->SetStderrLevel(2);
  // NIVEX_BENCH_LOG=PATH logs every record into PATH, to see where a run spends its time.
  if (const char* logPath = std::getenv("NIVEX_BENCH_LOG")) {
    vek::CLogMessage::GetInstance()->SetLogFile(logPath, 6);
  }
  // The start reads domaincfg.ini, as the agent's does.
  const std::string cfgDir = std::string(root) + "/globalcfg";
  if (mkdir(cfgDir.c_str(), 0755) != 0) {
    std::perror("mkdir");
    std::exit(2);
  }
  WriteDomainCfg(root, domains, !caFile.empty());
  if (!caFile.empty()) {
    const std::string cmd = "cp '" + caFile + "' '" + cfgDir + "/nivex.crt'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "cannot copy %s\n", caFile.c_str());
      std::exit(2);
    }
  }
  vek::InitNivexCommon(root);
  if (!vek::CNivexInfo::WriteNivexUuid("BENCH-0000-1111-2222-333344445555")) {
    std::fprintf(stderr, "cannot write the identity file\n");
    std::exit(2);
  }
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  config->SetEnableHttps(!caFile.empty());
  config->SetDefaultSrvDomain({}, domains);
  return root;
}

void StopLibrary(const std::string& root) {
  vek::UninitNivexCommon();
  std::string cmd = "rm -rf '" + root + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot remove %s\n", root.c_str());
  }
}

int RunFile(const std::string& kind, const std::string& host, const std::string& path,
            const std::string& target) {
  const std::string root = StartLibrary({host});
  CHttpWork* work = static_cast<CHttpWork*>(GetHttpInstance());
  const std::string url = "http://" + host + "/" + path;
  const Clock::time_point start = Clock::now();
  bool ok = false;
  if (kind == "memory") {
    ok = work->DownLoadFile(url, target, 600000, true, true, true);
  } else if (kind == "record") {
    HttpRequestInfo request(url, 600000, true, true, true, target);
    ok = work->DownLoadFileWithErrCode(request);
  } else if (kind == "range") {
    ok = work->DownLoadRangeFile(url, target, 600000, true, true);
  } else if (kind == "resumable") {
    HttpRequestInfo request(url, 600000, true, true, true, target);
    ok = work->DownloadFileWithResumable(request);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  }
  const double seconds = SecondsSince(start);
  StopLibrary(root);
  std::printf("mode=file kind=%s seconds=%.3f ok=%d\n", kind.c_str(), seconds, ok ? 1 : 0);
  return ok ? 0 : 1;
}

int RunBuffer(const std::string& host, const std::string& path) {
  const std::string root = StartLibrary({host});
  IHttpInterface* http = GetHttpInstance();
  const std::string url = "http://" + host + "/" + path;
  std::string out;
  const Clock::time_point start = Clock::now();
  const bool ok = http->DownLoadBuffer(url, out, 600000, true, true, true);
  const double seconds = SecondsSince(start);
  const size_t bytes = out.size();
  // Freed inside the measured process, as a caller's answer is.
  std::string().swap(out);
  StopLibrary(root);
  std::printf("mode=buffer seconds=%.3f bytes=%zu ok=%d\n", seconds, bytes, ok ? 1 : 0);
  return ok ? 0 : 1;
}

int RunBuffers(long count, const std::string& host, const std::string& path,
               const std::string& logFile, int threads, const std::string& caFile) {
  const std::string root = StartLibrary({host}, caFile);
  const bool bLogFile = logFile != "-";
  if (bLogFile &&
      !vek::CLogMessage::GetInstance()->SetLogFile(logFile, 4, 1024ull * 1024 * 1024, 1)) {
    std::fprintf(stderr, "cannot open %s\n", logFile.c_str());
    return 2;
  }
  IHttpInterface* http = GetHttpInstance();
  const std::string url = "http://" + host + "/" + path;
  std::atomic<long> good{0};
  std::atomic<size_t> bytes{0};
  // The calls are shared out over the threads; each runs its share in a loop.
  auto loop = [&](long calls) {
    for (long i = 0; i < calls; ++i) {
      std::string out;
      if (http->DownLoadBuffer(url, out, 10000, false, true, true)) {
        ++good;
        bytes += out.size();
      }
    }
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(loop, count / threads);
  loop(count - (threads - 1) * (count / threads));
  for (std::thread& worker : workers) worker.join();
  const double seconds = SecondsSince(start);
  vek::CLogMessage::GetInstance()->SetLogFile("", 4);
  StopLibrary(root);
  std::printf(
      "mode=buffers tls=%d threads=%d log=%d count=%ld seconds=%.3f per_second=%.0f bytes=%zu "
      "ok=%d\n",
      caFile.empty() ? 0 : 1, threads, bLogFile ? 1 : 0, count, seconds, count / seconds,
      bytes.load(), good == count ? 1 : 0);
  return good == count ? 0 : 1;
}

int RunFailover(const std::string& host, const std::string& path,
                const std::vector<std::string>& dead) {
  std::vector<std::string> domains = dead;
  domains.push_back(host);
  const std::string root = StartLibrary(domains);
  IHttpInterface* http = GetHttpInstance();
  const std::string url = "http://" + host + "/" + path;
  std::string out;
  Clock::time_point start = Clock::now();
  const bool first = http->DownLoadBuffer(url, out, 10000, true, true, true);
  const double firstSeconds = SecondsSince(start);
  const int rounds = 100;
  int good = 0;
  start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    good += http->DownLoadBuffer(url, out, 10000, true, true, true) ? 1 : 0;
  }
  const double laterSeconds = SecondsSince(start) / rounds;
  const std::string cached = http->GetCachedGetDomain();
  StopLibrary(root);
  const bool ok = first && good == rounds && cached == host;
  std::printf("mode=failover dead=%zu first_ms=%.3f later_ms=%.3f ok=%d\n", dead.size(),
              firstSeconds * 1000, laterSeconds * 1000, ok ? 1 : 0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "file") {
    return RunFile(args[1], args[2], args[3], args[4]);
  }
  if (args.size() == 3 && args[0] == "buffer") {
    return RunBuffer(args[1], args[2]);
  }
  if (args.size() >= 5 && args.size() <= 7 && args[0] == "buffers") {
    const int threads = args.size() >= 6 ? std::atoi(args[5].c_str()) : 1;
    return RunBuffers(std::atol(args[1].c_str()), args[2], args[3], args[4],
                      threads < 1 ? 1 : threads, args.size() == 7 ? args[6] : std::string());
  }
  if (args.size() >= 3 && args[0] == "failover") {
    return RunFailover(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  std::fprintf(stderr,
               "usage: %s file KIND HOST PATH TARGET | buffer HOST PATH | "
               "buffers COUNT HOST PATH LOGFILE [THREADS [CAFILE]] | failover HOST PATH DEAD...\n",
               argv[0]);
  return 2;
}
