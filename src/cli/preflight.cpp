/*
 * Asks the service about a dub's languages and stages and collects the problems it reports as
 * messages, with capabilities_query building the path that dub_blockers requests.
 */
#include "cli/preflight.hpp"

#include <cstdio>

namespace sonvero::cli {

namespace {

std::string query_escaped(const std::string& text) {
    std::string out;
    // Bytes are read as unsigned so that one above 7F gives just two hex digits: é is C3 A9 in
    // UTF-8 and becomes %C3%A9. A negative char would print as eight digits and be cut by the
    // four-byte buffer.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

std::string capabilities_query(const DubOptions& options) {
    std::string query = "/api/v1/capabilities?target_language=" + query_escaped(options.to);
    if (options.from) query += "&source_language=" + query_escaped(*options.from);
    if (options.keep_background) query += "&separation=true";
    if (options.subtitles) query += "&subtitles=true";
    return query;
}

std::vector<std::string> dub_blockers(const Client& client, const DubOptions& options) {
    const Json answer = client.get(capabilities_query(options));
    std::vector<std::string> out;
    const Json check = answer.value("check", Json());
    // An empty list means that nothing stops the dub, so an answer without the check object has to
    // be an error instead.
    if (!check.is_object()) throw ApiError(0, "The service did not check the dub's languages");
    for (const auto& problem : check.value("problems", Json::array()))
        if (problem.is_string()) out.push_back(problem.get<std::string>());
    return out;
}

}  // namespace sonvero::cli
