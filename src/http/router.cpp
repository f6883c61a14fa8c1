/*
 * Keeps the route table and picks the route for a request. Patterns and request paths are cut into
 * segments by the same function, then compared one by one. routes_ and compiled_ are joined by
 * index, so they must grow together. A match points into routes_, and a later add may move its
 * elements, so routes belong in the table before requests are matched.
 */
#include "http/router.hpp"

#include <charconv>
#include <stdexcept>

namespace sonvero::http {

namespace {
// Empty segments are dropped, so "/a//b/" and "a/b" both give {"a", "b"}.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        auto j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.emplace_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

bool parses_as_int(const std::string& s) {
    if (s.empty()) return false;
    std::int64_t v = 0;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole text must be used up, so "12x" is refused; a number outside 64 bits is refused
    // through ec.
    return ec == std::errc{} && p == e && b != e;
}
}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, std::string tag, RouteDoc doc) {
    // Both tables are appended to only after the whole pattern is read, so an unknown type throws
    // with them unchanged.
    Compiled c;
    for (auto& seg : split_path(pattern)) {
        Piece p;
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            auto inner = seg.substr(1, seg.size() - 2);
            auto colon = inner.find(':');
            p.param = true;
            // Without a colon this takes all of inner, so "{name}" means the same as "{name:str}".
            p.text = inner.substr(0, colon);
            if (colon != std::string::npos) {
                auto type = inner.substr(colon + 1);
                if (type == "int")
                    p.is_int = true;
                else if (type != "str")
                    throw std::invalid_argument("unknown parameter type in route " + pattern);
            }
        } else {
            p.text = seg;
        }
        c.parts.push_back(std::move(p));
    }
    routes_.push_back({std::move(method), std::move(pattern), std::move(handler), std::move(tag), std::move(doc)});
    compiled_.push_back(std::move(c));
}

// Among routes that fit cleanly, the first added wins. A failed integer does not end the search:
// with "/p/{id:int}" added before "/p/new", the path "/p/new" still reaches the second.
Router::Match Router::match(Request& req) const {
    Match result;
    auto segs = split_path(req.path);
    // Literal matches are preferred over parameters: try routes whose literals match,
    // remembering parameter failures only if nothing matches cleanly.
    const Route* bad_param_route = nullptr;
    std::vector<ValidationIssue> bad_param_issues;
    std::map<std::string, std::string> bad_param_values;
    for (std::size_t r = 0; r < routes_.size(); ++r) {
        const auto& parts = compiled_[r].parts;
        if (parts.size() != segs.size()) continue;
        bool ok = true;
        std::vector<ValidationIssue> issues;
        std::map<std::string, std::string> params;
        for (std::size_t i = 0; i < parts.size() && ok; ++i) {
            if (!parts[i].param) {
                ok = parts[i].text == segs[i];
            } else {
                params[parts[i].text] = segs[i];
                if (parts[i].is_int && !parses_as_int(segs[i])) {
                    issues.push_back({Json::array({"path", parts[i].text}),
                                      "Input should be a valid integer, unable to parse string as an integer",
                                      "int_parsing", Json(segs[i])});
                }
            }
        }
        if (!ok) continue;
        // Set before the method check, so that a wrong method can be told from an unknown path.
        result.path_known = true;
        // HEAD is answered as GET is, the server leaving the body out.
        if (routes_[r].method != req.method && !(req.method == "HEAD" && routes_[r].method == "GET")) continue;
        if (!issues.empty()) {
            if (!bad_param_route) {
                bad_param_route = &routes_[r];
                bad_param_issues = std::move(issues);
                bad_param_values = std::move(params);
            }
            continue;
        }
        result.route = &routes_[r];
        req.path_params = std::move(params);
        return result;
    }
    // Here route and param_issues are both set, so the caller must look at the issues before
    // running the handler.
    if (bad_param_route) {
        result.route = bad_param_route;
        result.param_issues = std::move(bad_param_issues);
        req.path_params = std::move(bad_param_values);
    }
    return result;
}

}  // namespace sonvero::http
