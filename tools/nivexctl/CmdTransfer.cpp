// nivexctl get, post and upload: buffer transfers over the server list; the answer goes to
// standard output unchanged.
#include <unistd.h>

#include <iostream>
#include <string>

#include "AttemptLog.h"
#include "Commands.h"
#include "IHttpInterface.h"
#include "PosixIo.h"
#include "TransferOptions.h"
#include "vek/FileUtil.h"
#include "vek/SafeFile.h"

namespace nivexctl {

namespace {

bool ReadableFile(const std::string& path) {
  return vek::CFileUtil::IsFile(path) && access(path.c_str(), R_OK) == 0;
}

// The body file of "post URL @FILE", read as the engine reads an upload file: a symbolic link
// at its name is not followed and a FIFO does not block (the tool runs as root in directories
// that other users may write), and only a regular file is read.
bool ReadBodyFile(const std::string& path, std::string& body) {
  const int fd = vek::CSafeFile::OpenForRead(path);
  if (fd < 0) return false;
  body.clear();
  const bool ok = vek::posixio::ReadToEnd(fd, body);
  ::close(fd);
  return ok;
}

int PrintAnswer(const std::string& answer) {
  std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  std::cout.flush();
  return EXIT_STATUS_OK;
}

// Runs one buffer transfer (transfer is the interface's operation on the record) and prints
// the answer, or fails with the kind and the reason of the failure: what went wrong on each
// server, and which servers were tried in place of the URL's host.
int RunBufferTransfer(const std::string& what, HttpRequestInfo& request,
                      bool (*transfer)(IHttpInterface*, HttpRequestInfo&), CToolContext& context) {
  CLibrarySession session(context.strRoot);
  CAttemptLog attempts(request.strUrl, request.bCheckMd5, false, context.pWarnings);
  attempts.Attach(request);
  if (transfer(GetHttpInstance(), request)) return PrintAnswer(request.strResponse);

  std::string own;
  int kind = attempts.FailureKind(request, own);
  std::string reason = what + " failed";
  if (request.bUseSrvDomain) {
    const std::string each = attempts.ContentAttemptsText();
    reason += each.empty() ? (own.empty() ? "" : ": " + own) : " (" + each + ")";
    reason += "; " + attempts.ServerListNote(session.GlobalCfgPath());
  } else {
    reason += ": " + CAttemptLog::ReasonOrCodes(own, request);
  }
  if (kind == EXIT_STATUS_MD5_MISSING) reason += "; --no-md5 fetches without verification";
  return context.Fail(reason, kind);
}

// The URL of a transfer command with count arguments (its first), checked.
const std::string& TransferUrl(const CParsedArgs& args, size_t count) {
  RequirePositional(args, count, count);
  const std::string& url = args.Positional()[0];
  RequireHttpUrl(url);
  return url;
}

// The record of a transfer of url with the command's options; verified against the ".md5"
// companion when checkMd5 and the options ask for it.
HttpRequestInfo RequestFor(const std::string& url, const TransferOptions& options, bool checkMd5,
                           const std::string& file) {
  HttpRequestInfo request(url, options.nTimeoutMs, options.bUseSrvDomain, true,
                          checkMd5 && options.bCheckMd5, file);
  request.vecHeaders = options.vecHeaders;
  return request;
}

}  // namespace

int RunGet(const CParsedArgs& args, CToolContext& context) {
  const std::string& url = TransferUrl(args, 1);
  HttpRequestInfo request = RequestFor(url, ReadTransferOptions(args), true, "");
  return RunBufferTransfer(
      "GET " + ShownUrl(url), request,
      [](IHttpInterface* http, HttpRequestInfo& r) { return http->DownLoadBuffer(r); }, context);
}

int RunPost(const CParsedArgs& args, CToolContext& context) {
  const std::string& url = TransferUrl(args, 2);
  const TransferOptions options = ReadTransferOptions(args);
  std::string body = args.Positional()[1];
  if (!body.empty() && body[0] == '@') {
    std::string path = body.substr(1);
    if (!ReadBodyFile(path, body)) {
      return context.FailWithLibraryReason("cannot read the body file " + path,
                                           EXIT_STATUS_LOCAL_FILE);
    }
  }
  HttpRequestInfo request = RequestFor(url, options, false, "");
  request.strPostData = body;
  return RunBufferTransfer(
      "POST to " + ShownUrl(url), request,
      [](IHttpInterface* http, HttpRequestInfo& r) { return http->PostBuffer(r); }, context);
}

int RunUpload(const CParsedArgs& args, CToolContext& context) {
  const std::string& url = TransferUrl(args, 2);
  const TransferOptions options = ReadTransferOptions(args);
  const std::string& file = args.Positional()[1];
  if (!ReadableFile(file)) return context.Fail("cannot read " + file, EXIT_STATUS_LOCAL_FILE);
  HttpRequestInfo request = RequestFor(url, options, false, file);
  return RunBufferTransfer(
      "upload of " + file + " to " + ShownUrl(url), request,
      [](IHttpInterface* http, HttpRequestInfo& r) { return http->UploadFileByPost(r); }, context);
}

}  // namespace nivexctl
