// nivexctl uuid and identity write: the host identity file.
#include <json/json.h>

#include <iostream>
#include <string>

#include "Commands.h"
#include "NivexInfo.h"
#include "common/NivexFileNames.h"

namespace nivexctl {

namespace {

// The identity and its file: a JSON object with --json; otherwise the UUID alone, or, once
// written, a sentence naming both.
void PrintIdentity(const CToolContext& context, const std::string& uuid, const std::string& path,
                   bool written) {
  if (context.bJson) {
    Json::Value out(Json::objectValue);
    out["uuid"] = uuid;
    out["file"] = path;
    PrintJsonLine(std::cout, out);
  } else if (written) {
    std::cout << "Host identity " << uuid << " written to " << path << std::endl;
  } else {
    std::cout << uuid << std::endl;
  }
}

}  // namespace

int RunUuid(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 0, 0);
  CLibrarySession session(context.strRoot);
  std::string path = nivex::filenames::UuidFilePath(session.GlobalCfgPath());
  std::string uuid = vek::CNivexInfo::GetNivexUuid();
  if (uuid.empty()) return context.FailWithLibraryReason("no valid host identity in " + path);
  PrintIdentity(context, uuid, path, false);
  return EXIT_STATUS_OK;
}

int RunIdentity(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 1, 2);
  if (args.Positional()[0] != "write") {
    throw CUsageError("unknown identity action '" + args.Positional()[0] + "' (only 'write')");
  }
  if (args.Positional().size() < 2)
    throw CUsageError("missing argument: identity write needs UUID");
  const std::string& uuid = args.Positional()[1];

  CLibrarySession session(context.strRoot);
  std::string path = nivex::filenames::UuidFilePath(session.GlobalCfgPath());
  if (!vek::CNivexInfo::WriteNivexUuid(uuid)) {
    return context.FailWithLibraryReason("cannot write the host identity to " + path);
  }
  // Read it back the way every agent process will.
  std::string readBack = vek::CNivexInfo::GetNivexUuid();
  if (readBack != uuid) {
    return context.FailWithLibraryReason("the identity written to " + path + " does not read back");
  }
  PrintIdentity(context, uuid, path, true);
  return EXIT_STATUS_OK;
}

}  // namespace nivexctl
