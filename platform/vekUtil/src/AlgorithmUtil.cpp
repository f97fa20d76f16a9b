// Digests and encodings through OpenSSL's EVP interface.
#include "vek/AlgorithmUtil.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "PosixIo.h"
#include "vek/LogMessage.h"
#include "vek/ToolUtil.h"

namespace vek {

namespace {

// Computes MD5 digests, converts bytes to and from hex and Base64 text, and encrypts and decrypts
// with AES-256-GCM. GetBufferMD5 and GetFileMD5BySlice_s return the raw digest bytes, which toHex
// can turn into text, while CMd5Digest takes data piece by piece and returns hex itself.
// xxAesEncrypt and xxAesDecrypt share the key check in KeyBytes and the context from StartGcm, and
// agree on one message layout: nonce, ciphertext, tag. Failures come back as an empty string or
// false.
constexpr char kLogSource[] = "AlgorithmUtil";
// Both cipher functions derive their offsets from these sizes, so changing the nonce or tag size
// makes messages already encrypted unreadable.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kKeyBytes = 32;
// One read never asks for more than this, whatever the slice arguments multiply to: the data of
// a small read is hashed while it is still in the CPU cache, and reads beyond 128 KiB were
// measured a sixth slower than 64 KiB ones (bench/md5).
constexpr size_t kMaxReadBytes = 64u << 10;

// These deleters let the early returns and exceptions below release their OpenSSL contexts without
// extra code.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key is the text up to its first zero byte; AES-256 needs exactly 32 bytes of it. A key of
// another length is logged and refused.
bool KeyBytes(const std::string& key, std::string& out) {
  out.assign(key.c_str());
  if (out.size() == kKeyBytes) return true;
  VEK_LOG(VEK_LOG_ERROR, "cipher key must be %zu bytes", kKeyBytes);
  return false;
}

// A context for AES-256-GCM with the key and the nonce set, ready to encrypt (or to decrypt);
// empty when OpenSSL refuses any step.
CipherCtx StartGcm(const std::string& keyBytes, const unsigned char* nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const int enc = encrypt ? 1 : 0;
  // The order matters: the cipher is chosen first without key and nonce, because the nonce length
  // has to be set before the nonce is handed over. The second init passes no cipher, which keeps
  // the chosen one.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(keyBytes), nonce, enc) != 1) {
    return CipherCtx();
  }
  return ctx;
}

// Runs one direction of the cipher with the key's bytes: out (the cipher or the plain text) is
// empty unless body succeeded, also after an exception, which never leaves.
template <class Body>
bool WithKey(const std::string& key, std::string& out, Body body) {
  out.clear();
  try {
    std::string keyBytes;
    return KeyBytes(key, keyBytes) && body(keyBytes);
  } catch (...) {
    out.clear();
    return false;
  }
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

CMd5Digest::CMd5Digest() : m_pCtx(EVP_MD_CTX_new()) { Reset(); }

CMd5Digest::~CMd5Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_pCtx)); }

void CMd5Digest::Reset() {
  m_nBytes = 0;
  // A context that could not be allocated or initialised leaves m_bOk false, which turns Update()
  // into a no-op and makes FinalHex() return an empty string.
  m_bOk = m_pCtx != nullptr &&
          EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_pCtx), EVP_md5(), nullptr) == 1;
}

void CMd5Digest::Update(const void* data, size_t size) {
  // One failed update sticks: later pieces are ignored until Reset(), so a digest with a gap is
  // never returned.
  if (!m_bOk || size == 0) return;
  m_bOk = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_pCtx), data, size) == 1;
  m_nBytes += size;
}

std::string CMd5Digest::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool bOk =
      m_bOk && EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_pCtx), digest, &size) == 1;
  // Finalising uses up the context, so a second FinalHex() gives an empty string and Update() does
  // nothing until Reset() is called.
  m_bOk = false;
  if (!bOk) return "";
  try {
    return CAlgorithmUtil::toHex(std::string(reinterpret_cast<char*>(digest), size));
  } catch (...) {
    return "";
  }
}

std::string CAlgorithmUtil::GetBufferMD5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string CAlgorithmUtil::GetFileMD5BySlice_s(const std::string& path, size_t sliceBytes,
                                                int slicesPerRead) {
  if (sliceBytes == 0 || slicesPerRead < 1) {
    VEK_LOG(VEK_LOG_ERROR, "bad slice size for the MD5 of %s", path.c_str());
    CToolUtil::SetLastErrorCode(EINVAL);
    return "";
  }
  size_t readBytes = sliceBytes;
  if (readBytes > kMaxReadBytes / static_cast<size_t>(slicesPerRead)) {
    readBytes = kMaxReadBytes;
  } else {
    readBytes *= static_cast<size_t>(slicesPerRead);
  }
  try {
    const int fd = posixio::OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      VEK_LOG(VEK_LOG_DEBUG, "cannot open %s: %s", path.c_str(), strerror(err));
      CToolUtil::SetLastErrorCode(err);
      return "";
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      CToolUtil::SetLastErrorCode(EISDIR);
      return "";
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    MdCtx ctx(EVP_MD_CTX_new());
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBytes]);
    bool bOk = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
    while (bOk) {
      size_t n = 0;
      if (!posixio::ReadSome(fd, reinterpret_cast<char*>(buffer.get()), readBytes, n)) {
        const int err = errno;
        VEK_LOG(VEK_LOG_WARN, "cannot read %s: %s", path.c_str(), strerror(err));
        CToolUtil::SetLastErrorCode(err);
        bOk = false;
        break;
      }
      if (n == 0) break;
      bOk = EVP_DigestUpdate(ctx.get(), buffer.get(), n) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!bOk || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return "";
    return std::string(reinterpret_cast<char*>(digest), size);
  } catch (...) {
    CToolUtil::SetLastErrorCode(ENOMEM);
    return "";
  }
}

std::string CAlgorithmUtil::toHex(const std::string& raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative table indexes: 0xe9 gives "e9".
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string CAlgorithmUtil::toBase64(const std::string& raw) {
  if (raw.empty()) return "";
  // Four characters for every started group of three bytes, plus one for the zero byte
  // EVP_EncodeBlock appends. Five bytes need 8 + 1 = 9, and the resize below drops the extra one.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), Bytes(raw),
                          static_cast<int>(raw.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string CAlgorithmUtil::fromBase64(const std::string& text) {
  // EVP_DecodeBlock is lenient about what it skips and does not report the padding, so the
  // text is checked here first: alphabet only, whole quadruples, "=" only at the very end.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    clean.push_back(c);
  }
  // Refusing empty text here also keeps the two index calculations below in range.
  if (clean.empty() || clean.size() % 4 != 0) return "";
  size_t padding = 0;
  if (clean[clean.size() - 1] == '=') ++padding;
  if (clean[clean.size() - 2] == '=') {
    if (padding == 0) return "";
    ++padding;
  }
  // A "=" before the counted padding fails here, as it is not in the alphabet: "a===" has padding
  // 2 and is refused at its second character.
  for (size_t i = 0; i < clean.size() - padding; ++i) {
    if (!IsBase64Char(clean[i])) return "";
  }
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), Bytes(clean),
                          static_cast<int>(clean.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TWE=" gives 3, and taking off 1 leaves
  // the two bytes "Ma".
  if (n < 0 || static_cast<size_t>(n) < padding) return "";
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

bool CAlgorithmUtil::xxAesEncrypt(const std::string& key, const std::string& plain,
                                  std::string& cipher) {
  return WithKey(key, cipher, [&](const std::string& keyBytes) {
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    unsigned char* nonce = reinterpret_cast<unsigned char*>(&out[0]);
    unsigned char* body = nonce + kNonceBytes;
    if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return false;
    CipherCtx ctx = StartGcm(keyBytes, nonce, true);
    int len = 0;
    int finalLen = 0;
    if (!ctx ||
        EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            body + plain.size()) != 1) {
      return false;
    }
    cipher.swap(out);
    return true;
  });
}

bool CAlgorithmUtil::xxAesDecrypt(const std::string& key, const std::string& cipher,
                                  std::string& plain) {
  return WithKey(key, plain, [&](const std::string& keyBytes) {
    if (cipher.size() < kNonceBytes + kTagBytes) return false;
    const size_t bodySize = cipher.size() - kNonceBytes - kTagBytes;
    const unsigned char* nonce = Bytes(cipher);
    const unsigned char* body = nonce + kNonceBytes;
    std::string tag = cipher.substr(kNonceBytes + bodySize);
    std::string out(bodySize, '\0');
    CipherCtx ctx = StartGcm(keyBytes, nonce, false);
    int len = 0;
    int finalLen = 0;
    unsigned char* outBytes = reinterpret_cast<unsigned char*>(&out[0]);
    if (!ctx ||
        EVP_DecryptUpdate(ctx.get(), outBytes, &len, body, static_cast<int>(bodySize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            &tag[0]) != 1) {
      return false;
    }
    // The tag is checked here: a changed byte anywhere, or a wrong key, fails.
    if (EVP_DecryptFinal_ex(ctx.get(), outBytes + len, &finalLen) != 1) {
      // Wipe what was deciphered before the refusal.
      OPENSSL_cleanse(outBytes, out.size());
      return false;
    }
    plain.swap(out);
    return true;
  });
}

}  // namespace vek
