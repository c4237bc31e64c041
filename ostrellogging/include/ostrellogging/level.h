#pragma once
#include <string_view>

namespace ostrellogging {

// Six levels, most severe first; the number is the one the logging calls use.
enum class Level { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// The level name cut to its first six characters, as every text line shows it.
std::string_view levelName(Level level);
// The whole level name in capitals ("CRITICAL", "WARNING"), as JSON lines give it.
std::string_view levelFullName(Level level);
// The console colour sequence of a level (empty for INFO).
std::string_view levelColor(Level level);
inline constexpr std::string_view kColorReset = "\x1b[0m";

}  // namespace ostrellogging
