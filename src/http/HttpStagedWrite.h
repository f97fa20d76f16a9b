// CStagedFileWrite: lets a verified download through memory write its target file while its
// content is being verified, instead of after.
//
// DownLoadFileWithErrCode registers one for its record on the calling thread. When an attempt of
// the failover has the record's whole answer and starts its MD5 check, it calls Start(): a
// worker thread writes the answer into a fresh file beside the target and flushes it to disk.
// An attempt whose check fails calls Discard(), which waits for the worker and removes the file,
// before the next attempt touches the answer. After the download, Commit() waits for the worker
// and renames the file over the target, keeping the target's mode as a rewrite would.
//
// Nothing here is needed for correctness: whenever the staged write is not possible or fails
// (no such directory yet, a directory as the target, a full disk, no thread), Commit() answers
// false and leaves nothing behind, and the caller writes the file the ordinary way, with the
// ordinary log lines and error codes. The target is never touched before Commit().
//
// Ownership and threads: the object lives on the caller's stack for one call and belongs to
// that thread; the worker only reads the answer, which nobody changes until Discard() or
// Commit() has waited for it. The destructor waits and cleans up on every path.
#ifndef NIVEX_HTTP_HTTPSTAGEDWRITE_H
#define NIVEX_HTTP_HTTPSTAGEDWRITE_H

#include <string>
#include <thread>

#include "IHttpInterface.h"

class CStagedFileWrite {
 public:
  // Registers for request on this thread (innermost registration first). target: the file to
  // replace on Commit().
  CStagedFileWrite(const HttpRequestInfo& request, const std::string& target);
  ~CStagedFileWrite();
  CStagedFileWrite(const CStagedFileWrite&) = delete;
  CStagedFileWrite& operator=(const CStagedFileWrite&) = delete;

  // The registration of this thread for exactly this record, or null.
  static CStagedFileWrite* For(const HttpRequestInfo& request);

  // Starts writing body (which must stay unchanged until Discard or Commit) into a new file
  // beside the target. An earlier start of this object is discarded first.
  void Start(const std::string& body);
  // Waits for the worker and removes its file.
  void Discard();
  // Waits for the worker; true when it wrote all of body (the same buffer and size as started)
  // and its file now replaces the target. False leaves no file of its own behind.
  bool Commit(const std::string& body);

 private:
  void Write();

  const HttpRequestInfo& m_request;
  const std::string m_strTarget;
  CStagedFileWrite* m_pOuter;
  std::thread m_worker;
  std::string m_strStaging;
  const char* m_pData = nullptr;
  size_t m_nSize = 0;
  int m_nFd = -1;
  bool m_bWritten = false;
};

#endif  // NIVEX_HTTP_HTTPSTAGEDWRITE_H
