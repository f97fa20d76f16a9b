// The host identity: the UUID that the agent's servers know this host by.
//
// GetNivexUuid reads the identity file "ui_ud" of the global configuration directory
// (base64 of the AES-256-GCM cipher text of "UUID##LENGTH"), deciphers it with the deployment's
// identity key and checks it. It returns the UUID, or an empty string when the library is not
// started or the file is missing, unreadable, larger than 64 KiB, invalid, holds a UUID that
// could not travel in a header line, or may have been written by another user (owned by a user
// other than root and this process's, or group- or world-writable), with a log line saying
// which. It keeps no state and may run on any thread.
//
// WriteNivexUuid is the other side: it enciphers a UUID in that form and replaces "ui_ud"
// atomically (a reader sees the old file or the new one, never a mix), creating the global
// configuration directory when it is missing. It needs the library to be started (the path
// service gives the directory) and refuses a UUID that the reader could not give back or that
// could not travel in a header line: an empty one, one with a "#" or with a control character.
// The file is written mode 0600 (0640 with the deployment's read group), and a link or another
// user's file at its path is replaced, never followed. False, with a log line and the old file
// kept, on any refusal or failure. Neither operation logs the key, the UUID or the file's
// content, and neither throws.
#pragma once

#include <string>

#include "NivexExport.h"

namespace vek {

class NIVEX_API CNivexInfo {
 public:
  static std::string GetNivexUuid();
  static bool WriteNivexUuid(const std::string& uuid);
};

}  // namespace vek
