#include "ProgressLine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace nivexctl {

namespace {
constexpr unsigned kBarWidth = 16;

// A terminal named by TERM that is not "dumb" takes ANSI escape codes.
bool TerminalTakesEscapes() {
  const char* term = getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}
}  // namespace

CProgressLine::CProgressLine(bool enabled, std::function<Reading()> read, std::string label)
    : m_bEnabled(enabled),
      m_bEscapes(TerminalTakesEscapes()),
      m_fnRead(std::move(read)),
      m_strLabel(std::move(label)) {}

CProgressLine::~CProgressLine() { Stop(); }

bool CProgressLine::StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::string CProgressLine::FormatBytes(uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  unsigned unit = 0;
  // 1536 is divided once and gives "1.5 KiB"; 4 is the last index of units, so larger counts stay
  // in TiB.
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
  vek::CStdLock guard(m_lock);
  m_tStart = std::chrono::steady_clock::now();
  if (!m_bEnabled || m_thread.joinable()) return;
  m_bStop = false;
  m_thread = std::thread(&CProgressLine::Run, this);
}

void CProgressLine::Stop() {
  {
    vek::CStdLock guard(m_lock);
    m_bStop = true;
    m_wake.notify_all();
  }
  if (m_thread.joinable()) m_thread.join();
  vek::CStdLock guard(m_lock);
  ClearLocked();
}

void CProgressLine::PrintLine(const std::string& text) {
  vek::CStdLock guard(m_lock);
  ClearLocked();
  std::cerr << text << std::endl;
}

void CProgressLine::Run() {
  vek::CStdLock lock(m_lock);
  while (!m_bStop) {
    lock.WaitFor(m_wake, std::chrono::milliseconds(250));
    if (m_bStop) break;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
    if (seconds > 1.0) DrawLocked(seconds);
  }
}

std::string CProgressLine::FormatReading(const Reading& reading, double seconds) {
  char text[128];
  if (reading.nBytes < 0) {
    std::snprintf(text, sizeof(text), "%.1fs", seconds);
    return text;
  }
  const double rate = seconds > 0 ? static_cast<double>(reading.nBytes) / seconds : 0;
  const std::string rateText = FormatBytes(static_cast<uint64_t>(rate));
  if (reading.nTotal > 0) {
    const int64_t bytes = reading.nBytes < reading.nTotal ? reading.nBytes : reading.nTotal;
    const int percent = static_cast<int>(bytes * 100 / reading.nTotal);
    char left[32] = "";
    // 1000 of 3000 bytes after 2 s give 33%, 500 B/s and "4s left"; at rate 0 the estimate is left
    // out, as it would divide by zero.
    if (rate > 0) {
      std::snprintf(left, sizeof(left), "  %.0fs left",
                    static_cast<double>(reading.nTotal - bytes) / rate);
    }
    std::snprintf(text, sizeof(text), "%3d%%  %s of %s  %s/s%s", percent,
                  FormatBytes(static_cast<uint64_t>(bytes)).c_str(),
                  FormatBytes(static_cast<uint64_t>(reading.nTotal)).c_str(), rateText.c_str(),
                  left);
    return text;
  }
  std::snprintf(text, sizeof(text), "%s  %s/s  %.1fs",
                FormatBytes(static_cast<uint64_t>(reading.nBytes)).c_str(), rateText.c_str(),
                seconds);
  return text;
}

void CProgressLine::DrawLocked(double seconds) {
  const Reading reading = m_fnRead ? m_fnRead() : Reading();
  std::string bar(kBarWidth, ' ');
  if (reading.nBytes >= 0 && reading.nTotal > 0) {
    // The size is known: the bar fills.
    const int64_t bytes = reading.nBytes < reading.nTotal ? reading.nBytes : reading.nTotal;
    const size_t filled = static_cast<size_t>(bytes * kBarWidth / reading.nTotal);
    bar.replace(0, filled, std::string(filled, '='));
  } else {
    // A marker that runs to and fro: the size is not known.
    unsigned span = kBarWidth - 3;
    unsigned pos = m_nFrame % (2 * span);
    if (pos > span) pos = 2 * span - pos;
    ++m_nFrame;
    bar.replace(pos, 3, "<=>");
  }
  const std::string text = "  " + m_strLabel + " [" + bar + "] " + FormatReading(reading, seconds);
  if (m_bEscapes) {
    std::cerr << "\r" << text << "\x1b[K" << std::flush;
  } else {
    // Spaces cover what a longer line before left.
    std::cerr << "\r" << text
              << std::string(m_nDrawn > text.size() ? m_nDrawn - text.size() : 0, ' ')
              << std::flush;
  }
  m_nDrawn = text.size();
  m_bDrawn = true;
}

void CProgressLine::ClearLocked() {
  if (!m_bDrawn) return;
  if (m_bEscapes) {
    std::cerr << "\r\x1b[K" << std::flush;
  } else {
    std::cerr << "\r" << std::string(m_nDrawn, ' ') << "\r" << std::flush;
  }
  m_bDrawn = false;
  m_nDrawn = 0;
}

}  // namespace nivexctl
