#include "BodyTee.h"

namespace vek {
namespace httpimpl {

CBodyTee::CBodyTee(CStagedFile* staged)
    : m_pStaged(staged != nullptr && staged->IsActive() ? staged : nullptr),
      m_writer(m_pStaged != nullptr ? m_pStaged->Fd() : -1),
      m_follower([this](const char* data, size_t size) { return m_writer.Write(data, size); }) {
  if (m_pStaged != nullptr && !m_pStaged->Truncate()) m_bFailed = true;
}

void CBodyTee::Restart() {
  if (m_pStaged == nullptr) return;
  m_follower.Restart();
  m_bFailed = !m_pStaged->Truncate();
  m_writer = CFlushingWriter(m_pStaged->Fd());
}

bool CBodyTee::Finish(size_t size) {
  if (m_pStaged == nullptr) return false;
  const size_t done = m_follower.Finish();
  return !m_bFailed && !m_follower.Failed() && done == size && m_writer.Written() == size;
}

}  // namespace httpimpl
}  // namespace vek
