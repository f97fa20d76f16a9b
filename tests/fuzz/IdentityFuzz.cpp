// The identity file's decoding, DecryptUuid, on arbitrary file bytes and on plain texts that
// went through the real cipher (random bytes never pass the cipher's tag check, so the split and
// length checks behind it are only reached that way).
//
// Input: a selector byte; 0 to 127 hands the rest to DecryptUuid as the file's bytes, 128 to
// 255 enciphers the rest as the plain text first. In that second form a UUID taken from the rest
// (without "#" and control characters) is also written as "UUID##LENGTH", which must decode to
// exactly that UUID.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/NivexIdentity.h"

namespace {

bool IsKnownError(const std::string& error) {
  return error == "xxAesDecrypt failed or strDecryptBuffer is empty" ||
         error == "split uuid vector failed, length is not 2" ||
         error == "Length of uuid returned by decryption is not equals to real uuid length" ||
         error == "uuid holds '#' or a control character";
}

void Decode(const std::string& fileText, std::string& uuid, std::string& error, bool& ok) {
  std::vector<signed char> bytes(fileText.begin(), fileText.end());
  uuid = "stale";
  error.clear();
  ok = nivex::DecryptUuid(bytes, uuid, error);
  if (ok) {
    FUZZ_CHECK(!uuid.empty());
  } else {
    FUZZ_CHECK(uuid.empty());
    // The reason is one of the fixed texts: nothing of the file ever reaches it.
    FUZZ_CHECK(IsKnownError(error));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivexfuzz::CFuzzInput input(data, size);
  const bool enciphered = input.Byte() >= 128;
  const std::string rest = input.Rest();
  std::string uuid, error;
  bool ok = false;

  if (!enciphered) {
    Decode(rest, uuid, error, ok);
    return 0;
  }

  // Any plain text: a success gives a UUID that the plain text holds, followed by "##" and its
  // length in decimal.
  std::string fileText;
  if (nivex::EncryptUuidText(rest, fileText)) {
    Decode(fileText, uuid, error, ok);
    if (ok) {
      FUZZ_CHECK(rest.compare(0, uuid.size(), uuid) == 0 || rest.find(uuid) != std::string::npos);
      FUZZ_CHECK(rest.find(uuid + "##") != std::string::npos);
    }
    if (rest.empty()) FUZZ_CHECK(!ok);
  }

  // A well-formed plain text always decodes to its UUID (one that the writer accepts: no "#",
  // no control character).
  std::string candidate;
  for (char c : rest) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c != '#' && u >= 0x20 && u != 0x7f) candidate.push_back(c);
  }
  if (!candidate.empty()) {
    const std::string plain = candidate + "##" + std::to_string(candidate.size());
    FUZZ_CHECK(nivex::EncryptUuidText(plain, fileText));
    Decode(fileText, uuid, error, ok);
    FUZZ_CHECK(ok && uuid == candidate);
  }
  return 0;
}
