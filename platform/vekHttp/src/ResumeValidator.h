// CResumeValidator: the validator of the answer that began a resumable download's partial file,
// kept beside it so that a later continuation asks "If-Range" with it: a server whose file
// changed meanwhile then sends the whole new file (200) instead of the tail of the new one behind
// the head of the old one.
//
// The validator is a strong ETag, else a Last-Modified date that is a strong validator (the
// answer's Date at least a second later); a weak ETag is never used, and then no date either.
// It is kept in the file CSafeFile::ValidatorPath(target) names, one line per file it describes:
// the file's identity (device, inode and birth time) and the validator. A line describes the
// partial file, or the staging file of a restart, which becomes the partial file when it is
// committed (a rename keeps its identity); a line of any other file is never used. The file is
// replaced as a whole through CStagedFile, so it is never half written and no link at its name
// is followed; it is read only when it is a regular file of this user or root with one link.
//
// One object serves one call of the resumable download, on one thread. Failures to keep the
// validator are logged (the download goes on, and a later continuation asks without If-Range,
// as one of a partial file without validator does).
#pragma once

#include <string>
#include <vector>

#include "ResponseHead.h"

namespace vek {
namespace httpimpl {

class CResumeValidator {
 public:
  // Reads the validator of the partial file open at partialFd. A validator kept for another file
  // (the partial file was replaced or is gone), or any validator of an empty partial file, is
  // not used and its file is removed.
  CResumeValidator(const std::string& target, int partialFd, bool bPartialEmpty);

  // The validator of the partial file, "" when there is none.
  const std::string& Value() const { return m_strValue; }

  // Whether an answer that continues the partial file is of the same file: false when it names
  // a validator of the kind kept and that differs.
  bool Continues(const ResponseHead& head) const;

  // Keeps the validator of the answer head (or none, when it has none) for the file open at fd:
  // the partial file itself, or the staging file of a restart, whose validator waits beside the
  // partial file's until it is committed.
  void Keep(int fd, const ResponseHead& head);

  // The validator an answer head offers, "" when it offers none usable for If-Range.
  static std::string FromHead(const ResponseHead& head);

  // Removes the validator kept beside target (its partial file goes).
  static void Remove(const std::string& target);

 private:
  struct Line {
    std::string strIdentity;
    std::string strValue;
  };
  void Write();
  static void RemoveAt(const std::string& path);

  std::string m_strPath;
  std::string m_strPartialIdentity;
  std::vector<Line> m_vecLines;  // what the file holds: the partial file's line first
  std::string m_strValue;
};

}  // namespace httpimpl
}  // namespace vek
