// The source name of every log line of the engine: its units log under one name, so a log
// reader finds the whole transfer engine under it.
#pragma once

namespace vek {
namespace httpimpl {

inline constexpr char kLogSource[] = "HttpUtil";

}  // namespace httpimpl
}  // namespace vek
