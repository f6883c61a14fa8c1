#pragma once
// Date-time text in the forms the service writes.

#include <chrono>
#include <string>
#include <string_view>

namespace sonvero {

// Stored database time "YYYY-MM-DD HH:MM:SS" (UTC, no zone) to the API form
// "YYYY-MM-DDTHH:MM:SS". A fraction, if the stored text has one, is kept.
std::string api_datetime(std::string_view stored);

// Local date and time "YYYY-MM-DDTHH:MM:SS", then ".ffffff" unless the microseconds are zero.
std::string local_iso_datetime(std::chrono::system_clock::time_point t);
std::string local_iso_datetime_now();

// Local date "YYYY-MM-DD".
std::string local_date(std::chrono::system_clock::time_point t);

// Local time of day "HH:MM:SS".
std::string local_time_of_day(std::chrono::system_clock::time_point t);

}  // namespace sonvero
