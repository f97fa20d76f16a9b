/*
 * Checks the MD5, hex, base64 and AES-256-GCM helpers with known vectors, round trips and bad
 * input. All of them carry raw bytes in std::string, so zero bytes and bytes above 0x7f are part
 * of the tests. GetBufferMD5 is first pinned to known digests and then serves as the reference for
 * the file digest. Encryption is checked by the matching decryption and also by calling OpenSSL
 * directly. Failures show as an empty string or a false result.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "support/TempDir.h"
#include "vek/AlgorithmUtil.h"
#include "vek/ToolUtil.h"

using vek::CAlgorithmUtil;

namespace {

// Exactly 32 characters, the key length of AES-256. The characters themselves are the key bytes;
// they are not decoded as hex.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failure can be repeated. The cast keeps the low 8 bits of each number.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

TEST(AlgorithmUtilTest, Md5KnownVectors) {
  // The test suite of the MD5 definition.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  nivextest::TempDir dir;
  for (const auto& c : cases) {
    // The digest comes back as 16 raw bytes, and toHex turns it into the 32 characters of the
    // table.
    const std::string raw = CAlgorithmUtil::GetBufferMD5(c.first);
    EXPECT_EQ(raw.size(), 16u);
    EXPECT_EQ(CAlgorithmUtil::toHex(raw), c.second) << "'" << c.first << "'";
    // The same file is rewritten for each case, and the first case makes it a file of zero length.
    const std::string path = dir.Write("v", c.first);
    EXPECT_EQ(CAlgorithmUtil::toHex(CAlgorithmUtil::GetFileMD5BySlice_s(path, 51200, 10)),
              c.second);
  }
}

TEST(AlgorithmUtilTest, FileMd5IsIndependentOfTheSlicing) {
  nivextest::TempDir dir;
  // The extra 123 bytes make the length 1048699, which is no multiple of 7, 51200, 102400 or 1 <<
  // 20, so an uneven remainder is covered too.
  const std::string content = RandomBytes((1 << 20) + 123, 7);
  const std::string path = dir.Write("blob", content);
  const std::string expected = CAlgorithmUtil::GetBufferMD5(content);
  const std::pair<size_t, int> slicings[] = {{51200, 10}, {102400, 10}, {1, 1},
                                             {7, 3},      {1 << 20, 1}, {4 << 20, 100}};
  for (const auto& s : slicings) {
    EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(path, s.first, s.second), expected)
        << s.first << " x " << s.second;
  }
}

TEST(AlgorithmUtilTest, FileMd5FailuresAreEmpty) {
  nivextest::TempDir dir;
  const std::string path = dir.Write("f", "abc");
  // An empty result cannot be mistaken for a digest, because even an empty file has one of 16
  // bytes.
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(dir.File("missing"), 51200, 10), "");
  EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ENOENT);
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(dir.Path(), 51200, 10), "");
  // The file is readable here, so the refusal comes from the zero argument alone.
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(path, 0, 10), "");
  EXPECT_EQ(CAlgorithmUtil::GetFileMD5BySlice_s(path, 51200, 0), "");
}

TEST(AlgorithmUtilTest, HexIsLowerCase) {
  // The length is passed because the literal starts with a zero byte and would otherwise give an
  // empty string. The bytes 0xab and 0xff are negative where char is signed, and must still give
  // two digits each.
  EXPECT_EQ(CAlgorithmUtil::toHex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(CAlgorithmUtil::toHex(""), "");
}

TEST(AlgorithmUtilTest, Base64Table) {
  // The vectors of the base64 definition.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  // Each row is checked in both directions. For example, "foob" is one full group of three bytes,
  // "Zm9v", and one byte left over, which gives "Yg==".
  for (const auto& c : cases) {
    EXPECT_EQ(CAlgorithmUtil::toBase64(c.first), c.second);
    EXPECT_EQ(CAlgorithmUtil::fromBase64(c.second), c.first);
  }
  // White space and line breaks are ignored.
  EXPECT_EQ(CAlgorithmUtil::fromBase64(" Zm9v\r\nYmFy\n"), "foobar");
  // Anything else outside the alphabet, or a bad length or padding, gives nothing.
  const std::string bad[] = {"Zg=",  "Zm9",  "Z===",     "Zg==Zg==", "Zm9*",
                             "=Zm9", "Zm=v", "Zm9v\x01", "Zm9-",     "Zm9_"};
  // The list includes '-' and '_', which belong to the URL-safe alphabet and are refused here, and
  // "Zg==Zg==", where padding is followed by more data.
  for (const auto& text : bad) EXPECT_EQ(CAlgorithmUtil::fromBase64(text), "") << text;

  // Covers each byte value once. As 256 is 85 groups of three and one byte more, the text also
  // ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(CAlgorithmUtil::fromBase64(CAlgorithmUtil::toBase64(all)), all);
}

TEST(AlgorithmUtilTest, AesRoundTripAndFormat) {
  const std::string plain = "6F9619FF-8B86-D011-B42D-00C04FC964FF##36";
  std::string cipher;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, plain, cipher));
  // GCM does not pad, so the cipher text is as long as the plain text: 12 + 40 + 16 = 68 bytes
  // here.
  EXPECT_EQ(cipher.size(), 12 + plain.size() + 16);
  std::string back;
  ASSERT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher, back));
  EXPECT_EQ(back, plain);

  // The layout is nonce || cipher text || tag: a plain AES-256-GCM decryption agrees.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int len = 0;
  std::string tag = cipher.substr(12 + plain.size());
  // No nonce length is set because OpenSSL's default for GCM is already 12 bytes.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(kKey.data()),
                               reinterpret_cast<const unsigned char*>(cipher.data())),
            1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &len,
                              reinterpret_cast<const unsigned char*>(cipher.data()) + 12,
                              static_cast<int>(plain.size())),
            1);
  // The tag must be set before the final call, which does the comparison and returns 1 only on a
  // match.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, &tag[0]), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plain);

  // A fresh nonce each time.
  std::string again;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, plain, again));
  // Using a nonce twice under one key breaks GCM, so two encryptions of the same text must differ
  // in their first 12 bytes.
  EXPECT_NE(again.substr(0, 12), cipher.substr(0, 12));

  // Empty plain text: nonce and tag only.
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, "", cipher));
  EXPECT_EQ(cipher.size(), 28u);
  // The old value shows that a successful decryption to nothing still overwrites the output.
  back = "stale";
  EXPECT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher, back));
  EXPECT_EQ(back, "");
}

TEST(AlgorithmUtilTest, AesRefusesTamperedCipher) {
  const std::string plain = "host identity##13";
  std::string cipher;
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(kKey, plain, cipher));
  // One flipped bit anywhere: nonce, cipher text or tag.
  for (size_t i = 0; i < cipher.size(); ++i) {
    std::string tampered = cipher;
    // The 45 bytes are the nonce at 0 to 11, the cipher text at 12 to 28 and the tag at 29 to 44,
    // so the loop reaches all three parts.
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    std::string out = "stale";
    EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, tampered, out)) << "byte " << i;
    // GCM can produce plain text before the tag is checked. The output must be empty so that a
    // caller never sees unverified bytes.
    EXPECT_EQ(out, "") << "byte " << i;
  }
  std::string out;
  // Cut short, extended, wrong key.
  EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher.substr(0, cipher.size() - 1), out));
  EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher + "x", out));
  // One byte less than the 28 that nonce and tag need, so there is no room for a complete message.
  EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher.substr(0, 27), out));
  EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey, "", out));
  std::string otherKey = kKey;
  otherKey[0] = 'X';
  EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(otherKey, cipher, out));
  EXPECT_EQ(out, "");
}

TEST(AlgorithmUtilTest, AesKeyIsTheTextUpToItsFirstZeroByte) {
  std::string cipher;
  std::string out;
  EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt(kKey.substr(0, 31), "x", cipher));
  EXPECT_EQ(cipher, "");
  EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt(kKey + "x", "x", cipher));
  // The zero byte at index 5 leaves a key of five characters, which is refused like any other
  // wrong length.
  EXPECT_FALSE(CAlgorithmUtil::xxAesEncrypt(std::string(kKey).replace(5, 1, 1, '\0'), "x", cipher));
  // Bytes after a zero byte do not count.
  const std::string padded = kKey + std::string(1, '\0') + "ignored";
  ASSERT_TRUE(CAlgorithmUtil::xxAesEncrypt(padded, "x", cipher));
  // Decrypting with the bare key shows that the padded one was cut to the same 32 bytes.
  EXPECT_TRUE(CAlgorithmUtil::xxAesDecrypt(kKey, cipher, out));
  EXPECT_EQ(out, "x");
  EXPECT_FALSE(CAlgorithmUtil::xxAesDecrypt(kKey.substr(0, 31), cipher, out));
}

}  // namespace
