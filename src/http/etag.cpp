#include "http/etag.hpp"

namespace sonvero::http {

namespace {
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view opaque_tag(std::string_view tag) {
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}
}  // namespace

bool if_none_match(const Request& req, std::string_view etag) {
    const auto header = req.header("If-None-Match");
    if (!header) return false;
    const std::string_view ours = opaque_tag(etag);
    std::string_view rest = *header;
    while (!rest.empty()) {
        // A tag is quoted and may hold commas; a list separates tags by commas outside quotes.
        std::size_t end = 0;
        bool quoted = false;
        for (; end < rest.size(); ++end) {
            if (rest[end] == '"') quoted = !quoted;
            else if (rest[end] == ',' && !quoted) break;
        }
        const std::string_view tag = trim_blanks(rest.substr(0, end));
        if (tag == "*" || (!tag.empty() && opaque_tag(tag) == ours)) return true;
        rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
    }
    return false;
}

Response tagged_json(const Request& req, const std::string& etag, std::string_view body) {
    Response res = if_none_match(req, etag) ? Response::empty(304) : Response::json_text(std::string(body));
    res.headers.emplace_back("ETag", etag);
    // A browser asks again each time instead of guessing how long the answer stays right.
    res.headers.emplace_back("Cache-Control", "no-cache");
    return res;
}

}  // namespace sonvero::http
