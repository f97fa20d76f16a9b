/*
 * Reads a file's state back from disk: stat() for existence and size, an OpenSSL digest over the
 * content, and a scan of its directory for other names. These are separate reads, so a file still
 * being written can give a size and an MD5 of different moments. Handles are held by unique_ptr,
 * so the early returns release them too.
 */
#include "TargetState.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <openssl/evp.h>

namespace fleet {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen() does not reach fclose().
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string FileMd5(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  std::vector<unsigned char> buffer(1 << 20);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    if (EVP_DigestUpdate(context.get(), buffer.data(), n) != 1) return std::string();
  }
  // fread() returns 0 at the end and on an error alike; without this check a partly read file
  // would yield a plausible digest.
  if (std::ferror(file.get())) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa3 becomes "a3", so the 16 bytes of an MD5 give 32 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

int64_t FileSize(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

TargetState ReadTargetState(const std::string& target) {
  TargetState state;
  struct stat info;
  if (stat(target.c_str(), &info) == 0) {
    state.bExists = true;
    state.nSize = static_cast<int64_t>(info.st_size);
    state.strMd5 = FileMd5(target);
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
  if (!listing) return state;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string other = entry->d_name;
    if (other != "." && other != ".." && other != name) state.vecOthers.push_back(other);
  }
  return state;
}

}  // namespace fleet
