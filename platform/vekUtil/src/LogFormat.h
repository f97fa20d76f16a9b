// The format of a log record (CLogMessage): the finished line "YYYY-MM-DD HH:MM:SS.mmm [L]
// [tid T] SOURCE:LINE text", with the source name and the text escaped (TextEscape.h) and the
// text cut at CLogMessage::kMaxRecordText bytes with "...[cut]", so that a record stays one
// bounded line that no terminal acts on. Pure functions of their arguments, the clock and the
// calling thread; thread-safe; they throw only std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>

#include "vek/LogMessage.h"

namespace vek {
namespace logimpl {

// Where a line's thread id begins, after its time stamp and level: "... [4] [tid 1234] ...".
constexpr char kThreadIdMark[] = "[tid ";

// Builds the finished line into text from an already formatted (raw, uncut) text of rawSize
// bytes (bRawWasCut: the caller had to cut it already), and fills the record's fields but its
// source name and text, which the sinks get only when one takes the record. A null source makes
// a line without "SOURCE:LINE " (a fixed text of WriteLogMessage). Gives where the text starts
// in the line.
size_t BuildRecord(VekLogLevel level, const char* source, int line, const char* raw, size_t rawSize,
                   bool bRawWasCut, LogRecord& record, std::string& text);

// strerror of error, safe from any thread.
std::string ErrorText(int error);

}  // namespace logimpl
}  // namespace vek
