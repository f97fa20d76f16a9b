// nivexctl get, post and upload: buffer transfers over the server list; the answer goes to
// standard output unchanged. "post URL @-" sends standard input as the body, "upload URL -"
// uploads it as the file "stdin".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "AttemptLog.h"
#include "Commands.h"
#include "IHttpInterface.h"
#include "PosixIo.h"
#include "TransferOptions.h"
#include "common/NivexFileNames.h"
#include "vek/SafeFile.h"

namespace nivexctl {

namespace {

// True when path is a regular file the tool may read; otherwise why, in the system's words.
bool ReadableFile(const std::string& path, std::string& why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && access(path.c_str(), R_OK) != 0)) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    return false;
  }
  return true;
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

// Reads all of standard input into out; false, with the system's reason, when it fails.
bool ReadStdin(std::string& out, std::string& why) {
  out.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (std::cin.bad()) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// Standard input kept as the file "stdin" in a private directory under $TMPDIR, for an upload
// (the engine sends a file it can read twice); removed with the object.
class CStdinFile {
 public:
  ~CStdinFile() {
    if (m_strDir.empty()) return;
    unlink(Path().c_str());
    rmdir(m_strDir.c_str());
  }
  bool Create(std::string& why) {
    m_strDir = MakePrivateTempDir(nivex::filenames::kStdinDirPurpose, why);
    if (m_strDir.empty()) return false;
    std::string body;
    if (!ReadStdin(body, why)) {
      why = "cannot read standard input: " + why;
      return false;
    }
    std::ofstream out(Path(), std::ios::binary);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.close();
    if (!out) {
      why = "cannot keep standard input in " + Path() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  std::string Path() const { return nivex::filenames::StdinFilePath(m_strDir); }

 private:
  std::string m_strDir;
};

int PrintAnswer(const std::string& answer) {
  std::cout.write(answer.data(), static_cast<std::streamsize>(answer.size()));
  std::cout.flush();
  return EXIT_STATUS_OK;
}

// Runs one buffer transfer (transfer is the interface's operation on the record) and prints
// the answer, or fails with the kind and the reason of the failure: what went wrong on each
// server, and which servers were tried in place of the URL's host.
int RunBufferTransfer(const std::string& what, HttpRequestInfo& request,
                      bool (IHttpInterface::*transfer)(HttpRequestInfo&), CToolContext& context) {
  CLibrarySession session(context.strRoot);
  CAttemptLog attempts(request.strUrl, request.bCheckMd5, false, context.pWarnings);
  attempts.Attach(request);
  if ((GetHttpInstance()->*transfer)(request)) return PrintAnswer(request.strResponse);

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
  return RunBufferTransfer("GET " + ShownUrl(url), request, &IHttpInterface::DownLoadBuffer,
                           context);
}

int RunPost(const CParsedArgs& args, CToolContext& context) {
  const std::string& url = TransferUrl(args, 2);
  const TransferOptions options = ReadTransferOptions(args);
  std::string body = args.Positional()[1];
  std::string why;
  if (body == "@-") {
    if (!ReadStdin(body, why))
      return context.Fail("cannot read standard input: " + why, EXIT_STATUS_LOCAL_FILE);
  } else if (!body.empty() && body[0] == '@') {
    std::string path = body.substr(1);
    if (!ReadableFile(path, why))
      return context.Fail("cannot read the body file " + path + ": " + why, EXIT_STATUS_LOCAL_FILE);
    if (!ReadBodyFile(path, body)) {
      return context.FailWithLibraryReason("cannot read the body file " + path,
                                           EXIT_STATUS_LOCAL_FILE);
    }
  }
  HttpRequestInfo request = RequestFor(url, options, false, "");
  request.strPostData = body;
  return RunBufferTransfer("POST to " + ShownUrl(url), request, &IHttpInterface::PostBuffer,
                           context);
}

int RunUpload(const CParsedArgs& args, CToolContext& context) {
  const std::string& url = TransferUrl(args, 2);
  const TransferOptions options = ReadTransferOptions(args);
  const std::string& file = args.Positional()[1];
  std::string why;
  CStdinFile stdinFile;
  if (file == "-") {
    if (!stdinFile.Create(why)) return context.Fail(why, EXIT_STATUS_LOCAL_FILE);
  } else if (!ReadableFile(file, why)) {
    return context.Fail("cannot read " + file + ": " + why, EXIT_STATUS_LOCAL_FILE);
  }
  HttpRequestInfo request = RequestFor(url, options, false, file == "-" ? stdinFile.Path() : file);
  return RunBufferTransfer(
      "upload of " + (file == "-" ? std::string("standard input") : file) + " to " + ShownUrl(url),
      request, &IHttpInterface::UploadFileByPost, context);
}

}  // namespace nivexctl
