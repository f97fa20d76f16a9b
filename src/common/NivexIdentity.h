// The two directions of the identity file's content, without any file access: the decode step
// that vek::CNivexInfo::GetNivexUuid runs on the bytes it read, and the encode step behind
// vek::CNivexInfo::WriteNivexUuid; and the writer itself with its read group as an argument.
// Internal to the library (tests reach it through nivexInternal). All use the deployment's
// identity key and never log or return it; all keep no state and may run on any thread; none
// throws.
#pragma once

#include <string>
#include <vector>

namespace nivex {

// fileBytes: the identity file as read (base64 text). True with the UUID in uuid; false with
// uuid empty and the reason in error (one of four fixed texts, never anything from the file).
bool DecryptUuid(std::vector<signed char>& fileBytes, std::string& uuid, std::string& error);

// The identity file's text for a plain text: base64 of its AES-256-GCM cipher text under the
// identity key. The plain text is taken as it is; WriteNivexUuid builds "UUID##LENGTH". False,
// with fileText empty, when the cipher refuses.
bool EncryptUuidText(const std::string& plainText, std::string& fileText);

// What vek::CNivexInfo::WriteNivexUuid does, with the read group given instead of taken from
// the deployment setting: empty for a file of mode 0600, a group name for 0640 with that group.
bool WriteUuidFile(const std::string& uuid, const std::string& readGroup);

}  // namespace nivex
