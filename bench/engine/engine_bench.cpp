// Benchmark driver of the HTTP engine, run by run_engine_bench.sh beside its peers.
//
//   vekHttpEngineBench file get|range URL OUT
//       one HttpGetToFile or HttpRangeGetToFile of URL into OUT
//   vekHttpEngineBench loop engine|curl COUNT THREADS URL
//       COUNT GETs of URL in all, spread over THREADS threads: through the engine's Get (one
//       CHttpUtil shared by the threads), or through a plain libcurl loop that reuses one easy
//       handle per thread (the peer)
//   vekHttpEngineBench pair COUNT URL
//       COUNT GETs through each of the two on one thread, in alternating batches of 500, so that
//       a change of machine load meets both alike; prints a line for each
//
// Prints one line "mode=<...> ok=<n> bytes=<n> seconds=<s> rate=<per second>" and exits 1 when
// a transfer failed.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The peer: what a careful libcurl user writes for a stream of small GETs, one easy handle set
// up once and performed again and again.
class CCurlLoop {
 public:
  explicit CCurlLoop(const std::string& url) : m_pCurl(curl_easy_init()) {
    curl_easy_setopt(m_pCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(m_pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(m_pCurl, CURLOPT_WRITEDATA, &m_strBody);
  }
  ~CCurlLoop() { curl_easy_cleanup(m_pCurl); }
  void Run(long count, std::atomic<long>& ok, std::atomic<long>& bytes) {
    for (long i = 0; i < count; ++i) {
      m_strBody.clear();
      long status = 0;
      if (curl_easy_perform(m_pCurl) == CURLE_OK &&
          curl_easy_getinfo(m_pCurl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
          status == 200) {
        ++ok;
        bytes += static_cast<long>(m_strBody.size());
      }
    }
  }

 private:
  CURL* m_pCurl;
  std::string m_strBody;
};

void CurlLoop(const std::string& url, long count, std::atomic<long>& ok, std::atomic<long>& bytes) {
  CCurlLoop loop(url);
  loop.Run(count, ok, bytes);
}

void EngineLoop(vek::CHttpUtil& engine, const std::string& url, long count, std::atomic<long>& ok,
                std::atomic<long>& bytes) {
  for (long i = 0; i < count; ++i) {
    vek::HttpUtilInfo info;
    info.strUrl = url;
    if (engine.Get(info)) {
      ++ok;
      bytes += static_cast<long>(info.strResponse.size());
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: vekHttpEngineBench file get|range URL OUT\n"
               "       vekHttpEngineBench loop engine|curl COUNT THREADS URL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vek::CLogMessage::GetInstance()->SetStderrLevel(2);
  const std::string what = argv[1];

  if (what == "file" && argc == 5) {
    const std::string mode = argv[2];
    vek::CHttpUtil engine;
    vek::HttpUtilInfo info;
    info.strUrl = argv[3];
    info.strFilePath = argv[4];
    info.nTimeout = 600000;
    auto start = Clock::now();
    bool ok = mode == "range" ? engine.HttpRangeGetToFile(info) : engine.HttpGetToFile(info);
    double took = Seconds(start);
    FILE* f = std::fopen(argv[4], "rb");
    long size = 0;
    if (f) {
      std::fseek(f, 0, SEEK_END);
      size = std::ftell(f);
      std::fclose(f);
    }
    std::printf("mode=file-%s ok=%d bytes=%ld seconds=%.4f rate=%.1f\n", mode.c_str(), ok ? 1 : 0,
                size, took, took > 0 ? size / took / 1048576.0 : 0.0);
    return ok ? 0 : 1;
  }

  if (what == "loop" && argc == 6) {
    const std::string peer = argv[2];
    const long count = std::atol(argv[3]);
    const int threads = std::atoi(argv[4]);
    const std::string url = argv[5];
    if (count <= 0 || threads <= 0) return Usage();
    vek::CHttpUtil engine;
    std::atomic<long> ok{0}, bytes{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      long share = count / threads + (t < count % threads ? 1 : 0);
      workers.emplace_back([&, share] {
        if (peer == "curl") {
          CurlLoop(url, share, ok, bytes);
        } else {
          EngineLoop(engine, url, share, ok, bytes);
        }
      });
    }
    for (auto& w : workers) w.join();
    double took = Seconds(start);
    std::printf("mode=loop-%s-%dt ok=%ld bytes=%ld seconds=%.4f rate=%.1f\n", peer.c_str(), threads,
                ok.load(), bytes.load(), took, took > 0 ? ok.load() / took : 0.0);
    return ok.load() == count ? 0 : 1;
  }
  if (what == "pair" && argc == 4) {
    const long count = std::atol(argv[2]);
    const std::string url = argv[3];
    if (count <= 0) return Usage();
    vek::CHttpUtil engine;
    CCurlLoop loop(url);
    std::atomic<long> okCurl{0}, bytesCurl{0}, okEngine{0}, bytesEngine{0};
    double curlSeconds = 0, engineSeconds = 0;
    const long kBatch = 500;
    for (long done = 0; done < count; done += kBatch) {
      long n = std::min(kBatch, count - done);
      auto start = Clock::now();
      loop.Run(n, okCurl, bytesCurl);
      curlSeconds += Seconds(start);
      start = Clock::now();
      EngineLoop(engine, url, n, okEngine, bytesEngine);
      engineSeconds += Seconds(start);
    }
    std::printf("mode=pair-curl-1t ok=%ld bytes=%ld seconds=%.4f rate=%.1f\n", okCurl.load(),
                bytesCurl.load(), curlSeconds, okCurl.load() / curlSeconds);
    std::printf("mode=pair-engine-1t ok=%ld bytes=%ld seconds=%.4f rate=%.1f\n", okEngine.load(),
                bytesEngine.load(), engineSeconds, okEngine.load() / engineSeconds);
    return okCurl.load() == count && okEngine.load() == count ? 0 : 1;
  }
  return Usage();
}
