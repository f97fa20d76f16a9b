// nivexctl get, post and upload: buffer transfers over the server list; the answer goes to
// standard output unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "Commands.h"
#include "IHttpInterface.h"
#include "TransferOptions.h"

namespace nivexctl {

namespace {

bool ReadableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

int PrintAnswer(const std::string& answer) {
  std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  std::cout.flush();
  return EXIT_STATUS_OK;
}

}  // namespace

int RunGet(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 1, 1);
  const std::string& url = args.Positional()[0];
  RequireHttpUrl(url);
  TransferOptions options = ReadTransferOptions(args);

  CLibrarySession session(context.strRoot);
  HttpRequestInfo request(url, options.nTimeoutMs, options.bUseSrvDomain, true, options.bCheckMd5,
                          "");
  request.vecHeaders = options.vecHeaders;
  if (!GetHttpInstance()->DownLoadBuffer(request)) {
    return context.FailWithLibraryReason("GET " + url + " failed (HTTP " +
                                         std::to_string(request.nHttpCode) + ", curl code " +
                                         std::to_string(request.nCurlCode) + ")");
  }
  return PrintAnswer(request.strResponse);
}

int RunPost(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 2, 2);
  const std::string& url = args.Positional()[0];
  RequireHttpUrl(url);
  TransferOptions options = ReadTransferOptions(args);
  std::string body = args.Positional()[1];
  if (!body.empty() && body[0] == '@') {
    std::string path = body.substr(1);
    if (!ReadableFile(path)) return context.Fail("cannot read the body file " + path);
    std::ifstream in(path, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return context.Fail("cannot read the body file " + path);
  }

  CLibrarySession session(context.strRoot);
  std::string answer;
  if (!GetHttpInstance()->PostBufferWithHeader(url, body, options.vecHeaders, answer,
                                               options.nTimeoutMs, options.bUseSrvDomain, true)) {
    return context.FailWithLibraryReason("POST to " + url + " failed");
  }
  return PrintAnswer(answer);
}

int RunUpload(const CParsedArgs& args, CToolContext& context) {
  RequirePositional(args, 2, 2);
  const std::string& url = args.Positional()[0];
  RequireHttpUrl(url);
  TransferOptions options = ReadTransferOptions(args);
  const std::string& file = args.Positional()[1];
  if (!ReadableFile(file)) return context.Fail("cannot read " + file);

  CLibrarySession session(context.strRoot);
  std::string answer;
  if (!GetHttpInstance()->UploadFileByPost(url, file, options.vecHeaders, answer,
                                           options.nTimeoutMs, options.bUseSrvDomain, true)) {
    return context.FailWithLibraryReason("upload of " + file + " to " + url + " failed");
  }
  return PrintAnswer(answer);
}

}  // namespace nivexctl
