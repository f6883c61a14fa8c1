/*
 * Gives handlers typed access to a request, builds their answers and defines the errors they
 * throw. The server fills the path and query through percent_decode and parse_query, then the
 * router fills path_params, so path_int and path_str are for use after a match. Refusals travel as
 * exceptions: HttpError carries one detail, ValidationError a list of issues.
 */
#include "http/request.hpp"

#include <algorithm>
#include <cctype>

#include "util/json_parse.hpp"

namespace sonvero::http {

namespace {
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // A plain char above 127 can be negative, which tolower does not accept, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
    // Headers are searched in stored order, so a repeated name yields its first value.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// A name given without a value yields an empty string, not nullopt, since parse_query stores it
// that way.
std::optional<std::string> Request::query_param(const std::string& name) const {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
}

std::int64_t Request::path_int(const std::string& name) const {
    return std::stoll(path_params.at(name));
}

const std::string& Request::path_str(const std::string& name) const { return path_params.at(name); }

const Json& Request::json() const {
    if (!parsed_) {
        // The depth is checked first, so text nested too deep never reaches the parser.
        if (json_nesting_exceeds(body)) {
            ValidationIssue issue{Json::array({"body"}),
                                  "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels",
                                  "json_invalid", std::nullopt};
            throw ValidationError({issue});
        }
        auto value = try_parse_ordered_json(body);
        if (!value) {
            ValidationIssue issue{Json::array({"body"}), "JSON decode error", "json_invalid", std::nullopt};
            throw ValidationError({issue});
        }
        // Only a successful parse is kept: later calls return the same object, while a failed body
        // throws again each time.
        parsed_ = std::move(*value);
    }
    return *parsed_;
}

Response Response::json(const Json& value, int status) {
    Response r;
    r.status = status;
    // A value may hold bytes from outside that are not UTF-8 (a file name): each such byte is
    // answered as U+FFFD, as JsonWriter does, so that every answer is valid UTF-8.
    r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return r;
}

Response Response::json_text(std::string text, int status) {
    Response r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    // With the type cleared, the server sends no Content-Type header.
    r.content_type.clear();
    return r;
}

Response Response::detail(int status, const std::string& text) {
    Json j;
    j["detail"] = text;
    return json(j, status);
}

HttpError::HttpError(int s, std::string d) : std::runtime_error(d), status(s), detail(std::move(d)) {}
// The base is initialised before the members, so d is dumped before it is moved. The replace
// handler keeps dump from throwing on bytes that are not UTF-8.
HttpError::HttpError(int s, Json d)
    : std::runtime_error(d.dump(-1, ' ', false, Json::error_handler_t::replace)), status(s), detail(std::move(d)) {}

ValidationError::ValidationError(std::vector<ValidationIssue> i)
    : std::runtime_error("request validation failed"), issues(std::move(i)) {}

Json ValidationError::to_json() const {
    Json list = Json::array();
    for (const auto& i : issues) {
        Json e;
        e["type"] = i.type;
        e["loc"] = i.loc;
        e["msg"] = i.msg;
        if (i.input) e["input"] = *i.input;
        list.push_back(std::move(e));
    }
    Json j;
    j["detail"] = std::move(list);
    return j;
}

std::string percent_decode(std::string_view in, bool plus_as_space) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // "%41" gives 4 * 16 + 1 = 65, 'A'. A cut or non-hex escape such as "%4" or "%zz" is
        // copied as it stands.
        if (c == '%' && i + 2 < in.size()) {
            int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

// Pairs are split before decoding, so an escaped & or = stays inside its value. "a=1&&b" gives a
// with "1" and b with an empty value.
std::multimap<std::string, std::string> parse_query(std::string_view query) {
    std::multimap<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        auto key = percent_decode(part.substr(0, eq), true);
        auto value = eq == std::string_view::npos ? std::string{} : percent_decode(part.substr(eq + 1), true);
        out.emplace(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace sonvero::http
