#include "ProgressLine.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace nivexctl {

namespace {
constexpr unsigned kBarWidth = 16;
}

CProgressLine::CProgressLine(bool enabled, std::function<int64_t()> bytesOnDisk,
                             std::string label)
    : m_bEnabled(enabled), m_fnBytes(std::move(bytesOnDisk)), m_strLabel(std::move(label)) {}

CProgressLine::~CProgressLine() { Stop(); }

bool CProgressLine::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string CProgressLine::FormatBytes(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  unsigned unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  }
  return text;
}

void CProgressLine::Start() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_tStart = std::chrono::steady_clock::now();
  if (!m_bEnabled || m_thread.joinable()) return;
  m_bStop = false;
  m_thread = std::thread(&CProgressLine::Run, this);
}

void CProgressLine::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bStop = true;
    m_wake.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> guard(m_lock);
  ClearLocked();
}

void CProgressLine::PrintLine(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lock);
  ClearLocked();
  std::cerr << text << std::endl;
}

void CProgressLine::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_bStop) {
    m_wake.wait_for(lock, std::chrono::milliseconds(250));
    if (m_bStop) break;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
    if (seconds > 1.0) DrawLocked(seconds);
  }
}

void CProgressLine::DrawLocked(double seconds) {
  // A marker that runs to and fro: the total size of a download is not known in advance.
  unsigned span = kBarWidth - 3;
  unsigned pos = m_nFrame % (2 * span);
  if (pos > span) pos = 2 * span - pos;
  ++m_nFrame;
  std::string bar(kBarWidth, ' ');
  bar.replace(pos, 3, "<=>");
  int64_t bytes = m_fnBytes ? m_fnBytes() : -1;
  char tail[96];
  if (bytes >= 0) {
    std::string rate = FormatBytes(static_cast<uint64_t>(static_cast<double>(bytes) / seconds));
    std::snprintf(tail, sizeof(tail), "%s  %s/s  %.1fs", FormatBytes(bytes).c_str(), rate.c_str(),
                  seconds);
  } else {
    std::snprintf(tail, sizeof(tail), "%.1fs", seconds);
  }
  std::cerr << "\r  " << m_strLabel << " [" << bar << "] " << tail << "\x1b[K" << std::flush;
  m_bDrawn = true;
}

void CProgressLine::ClearLocked() {
  if (!m_bDrawn) return;
  std::cerr << "\r\x1b[K" << std::flush;
  m_bDrawn = false;
}

}  // namespace nivexctl
