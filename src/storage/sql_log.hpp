#pragma once
// How the SQL statement log shows a statement.

#include <cstddef>
#include <string>
#include <string_view>

namespace sonvero {

// Whole up to SQL_LOG_MAX_CHARACTERS (UTF-8 code points), else cut there and followed by
// "... (N characters)" with its whole length: history snapshots would flood the log.
inline constexpr std::size_t SQL_LOG_MAX_CHARACTERS = 500;
std::string sql_log_text(std::string_view statement);

}  // namespace sonvero
