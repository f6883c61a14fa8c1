/*
 * Formats time points as local date and time text and turns stored date text into the API form.
 * The functions that take a time point go through local_tm, so they share one rounding and the
 * system's time zone; api_datetime only edits text and converts no zone.
 */
#include "util/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace sonvero {

namespace {

std::tm local_tm(std::chrono::system_clock::time_point t) {
    // Floor rather than truncation, so that a time before 1970 falls in the second that began
    // before it and agrees with the fraction local_iso_datetime takes: -0.25 s gives second -1 and
    // 750000 microseconds.
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

}  // namespace

std::string api_datetime(std::string_view stored) {
    std::string out(stored);
    if (out.size() > 10 && out[10] == ' ') out[10] = 'T';
    return out;
}

std::string local_iso_datetime(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            t - std::chrono::floor<std::chrono::seconds>(t))
                            .count();
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (micros != 0) {
        // Padded to six digits, so 5000 microseconds give ".005000".
        std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                      static_cast<long long>(micros));
    }
    return buf;
}

std::string local_iso_datetime_now() {
    return local_iso_datetime(std::chrono::system_clock::now());
}

std::string local_date(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buf;
}

std::string local_time_of_day(std::chrono::system_clock::time_point t) {
    const std::tm tm = local_tm(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace sonvero
