#pragma once
// Request-record validation: one reader per body collects every problem and answers
// 422 with one entry each. Unknown members are ignored; an integer is accepted where a
// number is expected.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/request.hpp"

namespace sonvero::http {

// A member read from a body: absent, explicitly null, or a value.
template <class T>
struct Field {
    bool present = false;
    std::optional<T> value;  // empty with present == true means an explicit null
    bool is_null() const { return present && !value; }
    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
};

struct Rule {
    bool required = false;
    bool nullable = false;
    std::optional<double> ge{}, le{};                 // numeric bounds
    std::optional<std::size_t> min_len{}, max_len{};  // list lengths
};

inline const Rule kRequired{.required = true};
inline const Rule kNullable{.nullable = true};

class BodyReader {
public:
    // The request body must be a JSON object (an absent body counts as missing).
    explicit BodyReader(const Request& req);
    // Reads members of an arbitrary JSON object (a list item, say) under a location prefix.
    BodyReader(const Json& object, Json loc_prefix);

    Field<std::string> str(const std::string& name, Rule rule = {});
    Field<std::int64_t> integer(const std::string& name, Rule rule = {});
    Field<double> number(const std::string& name, Rule rule = {});
    Field<bool> boolean(const std::string& name, Rule rule = {});
    Field<Json> list(const std::string& name, Rule rule = {});
    Field<Json> object(const std::string& name, Rule rule = {});

    void add_issue(ValidationIssue issue) { issues_.push_back(std::move(issue)); }
    bool ok() const { return issues_.empty(); }
    const Json& body() const { return body_; }
    Json loc(const std::string& name) const;
    // Throws ValidationError when any problem was found.
    void finish() const;
    std::vector<ValidationIssue> take_issues() { return std::move(issues_); }

private:
    const Json* member(const std::string& name, const Rule& rule, bool& present);
    template <class T>
    bool bounds(const std::string& name, T v, const Rule& rule);

    Json body_;
    Json prefix_;
    bool body_ok_ = true;
    std::vector<ValidationIssue> issues_;
};

// Query parameter readers: 422 on a value that does not parse.
std::int64_t query_int(const Request& req, const std::string& name, std::int64_t def,
                       std::optional<std::int64_t> ge = std::nullopt,
                       std::optional<std::int64_t> le = std::nullopt);
std::string query_str(const Request& req, const std::string& name, const std::string& def);

}  // namespace sonvero::http
