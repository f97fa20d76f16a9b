// Digests and encodings, all computed by OpenSSL's libcrypto.
//
// Identity cipher format (xxAesEncrypt / xxAesDecrypt): AES-256-GCM with a random 12-byte nonce
// and a 16-byte tag; the cipher buffer is nonce || cipher text || tag. The key is the bytes of
// the key text up to its first zero byte and must be exactly 32 bytes long. A tampered buffer, a
// wrong key or a buffer shorter than 28 bytes is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vek/VekExport.h"

namespace vek {

// An MD5 digest computed piece by piece, for data that arrives over time (a download). One
// object per digest and thread; Update() and Final() may be called from different threads only
// with the caller's own ordering. A digest whose context OpenSSL could not make, or that failed
// once, stays failed: Final() then gives an empty text.
class VEK_UTIL_API CMd5Digest {
 public:
  CMd5Digest();
  ~CMd5Digest();
  CMd5Digest(const CMd5Digest&) = delete;
  CMd5Digest& operator=(const CMd5Digest&) = delete;

  // Starts again from no data.
  void Reset();
  void Update(const void* data, size_t size);
  // Lower-case hexadecimal MD5 of everything given since the last Reset(); empty on failure.
  // The digest is finished afterwards: Reset() before the next use.
  std::string FinalHex();
  // Bytes given since the last Reset().
  uint64_t Bytes() const { return m_nBytes; }

 private:
  void* m_pCtx = nullptr;  // EVP_MD_CTX
  uint64_t m_nBytes = 0;
  bool m_bOk = false;
};

class VEK_UTIL_API CAlgorithmUtil {
 public:
  // Raw 16-byte MD5 digest of data.
  static std::string GetBufferMD5(const std::string& data);

  // Raw 16-byte MD5 digest of a file, read sliceBytes × slicesPerRead bytes at a time (both at
  // least 1), but never more than 64 KiB per read, which keeps the data in the CPU cache while
  // it is hashed. Empty when the file cannot be read to its end.
  static std::string GetFileMD5BySlice_s(const std::string& path, size_t sliceBytes,
                                         int slicesPerRead);

  // Lower-case hexadecimal text of raw bytes.
  static std::string toHex(const std::string& raw);

  // Standard base64 (with padding). fromBase64 ignores white space and line breaks and gives
  // an empty result for any other character outside the alphabet or a bad length.
  static std::string toBase64(const std::string& raw);
  static std::string fromBase64(const std::string& text);

  // See the format above. Both return false (and leave the output empty) on any failure.
  static bool xxAesEncrypt(const std::string& key, const std::string& plain, std::string& cipher);
  static bool xxAesDecrypt(const std::string& key, const std::string& cipher, std::string& plain);
};

}  // namespace vek
