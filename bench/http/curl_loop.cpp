// The peer of the buffer benchmark: a plain libcurl loop that reuses one easy handle (and so
// its connection) for COUNT GETs of one URL into memory; with CAFILE, an https URL is verified
// against that file alone, as the library verifies its servers.
//
//   nivexCurlLoop COUNT URL [CAFILE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

namespace {

// libcurl may deliver one body in several calls, hence the append. Returning any count other than
// the bytes received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s COUNT URL [CAFILE]\n", argv[0]);
    return 2;
  }
  const long count = std::atol(argv[1]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    return 2;
  }
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, argv[2]);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (argc == 4) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, argv[3]);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  long good = 0;
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    body.clear();
    long code = 0;
    if (curl_easy_perform(handle) == CURLE_OK &&
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200) {
      ++good;
      bytes += body.size();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  std::printf("mode=curl tls=%d count=%ld seconds=%.3f per_second=%.0f bytes=%zu ok=%d\n",
              argc == 4 ? 1 : 0, count, seconds, count / seconds, bytes, good == count ? 1 : 0);
  return good == count ? 0 : 1;
}
