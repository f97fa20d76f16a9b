// The host identity: the UUID that the agent's servers know this host by.
//
// GetNivexUuid reads the identity file "ui_ud" of the global configuration directory
// (base64 of the AES-256-GCM cipher text of "UUID##LENGTH"), deciphers it with the deployment's
// identity key and checks it. It returns the UUID, or an empty string when the library is not
// started or the file is missing, unreadable or invalid (with a log line saying which). It keeps
// no state and may run on any thread.
#pragma once

#include <string>

#include "NivexExport.h"

namespace vek {

class NIVEX_API CNivexInfo {
 public:
  static std::string GetNivexUuid();
};

}  // namespace vek
