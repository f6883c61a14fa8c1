/*
 * Turns JSON bodies and query parameters into typed values and reports what does not fit as
 * validation issues. A body reader keeps its own copy of the JSON; the typed readers look a member
 * up through member(), check its kind and limits, and append any problem to the shared issue list
 * instead of throwing. Callers therefore read all the fields they want first and call finish()
 * last, which throws the whole list at once. The query readers keep no state: query_int throws at
 * its first problem, query_str accepts any text.
 */
#include "http/validation.hpp"

#include <charconv>
#include <cmath>

namespace sonvero::http {

namespace {
// Bounds are stored as doubles, so a whole one is printed without a fraction: 1.0 gives "1", while
// 0.5 goes through the JSON writer and gives "0.5".
std::string format_bound(double v) {
    if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return Json(v).dump();
}

// Without an input argument the issue carries none, which is how the "missing" issues are built:
// there is no value to show.
ValidationIssue issue(Json loc, std::string msg, std::string type, std::optional<Json> input = std::nullopt) {
    return ValidationIssue{std::move(loc), std::move(msg), std::move(type), std::move(input)};
}
}  // namespace

BodyReader::BodyReader(const Request& req) : prefix_(Json::array({"body"})) {
    // A body of nothing but whitespace is reported as a missing field at ["body"] and never
    // reaches the JSON parser.
    if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
        body_ok_ = false;
        issues_.push_back(issue(prefix_, "Field required", "missing"));
        return;
    }
    body_ = req.json();
    if (!body_.is_object()) {
        // With this flag down, member() returns early, so a wrong body yields this one issue and
        // not a further "Field required" for each member.
        body_ok_ = false;
        issues_.push_back(issue(prefix_, "Input should be a valid dictionary or object to extract fields from",
                                "model_attributes_type", body_));
    }
}

// Copies the object, so the reader does not depend on the caller's JSON staying alive. The prefix
// should lead to the object, since loc() only appends the member's name to it.
BodyReader::BodyReader(const Json& object, Json loc_prefix) : body_(object), prefix_(std::move(loc_prefix)) {
    if (!body_.is_object()) {
        body_ok_ = false;
        issues_.push_back(issue(prefix_, "Input should be a valid dictionary or object to extract fields from",
                                "model_attributes_type", body_));
    }
}

// Extends a copy of the prefix: with ["body"] and "limit" the result is ["body", "limit"].
Json BodyReader::loc(const std::string& name) const {
    Json l = prefix_;
    l.push_back(name);
    return l;
}

// Common first step of the typed readers. A null pointer means there is nothing to convert, and
// any issue due has been recorded already. A null member still counts as present; whether it is
// allowed is left to the caller. The pointer leads into body_, so it holds only while body_ is
// unchanged.
const Json* BodyReader::member(const std::string& name, const Rule& rule, bool& present) {
    present = false;
    if (!body_ok_) return nullptr;
    auto it = body_.find(name);
    if (it == body_.end()) {
        if (rule.required) issues_.push_back(issue(loc(name), "Field required", "missing"));
        return nullptr;
    }
    present = true;
    return &*it;
}

// Records at most one issue, the lower bound first, and returns false so that the caller leaves
// the field empty. Both bounds are inclusive: with ge = 1, a 1 passes and a 0 is refused.
template <class T>
bool BodyReader::bounds(const std::string& name, T v, const Rule& rule) {
    if (rule.ge && static_cast<double>(v) < *rule.ge) {
        issues_.push_back(issue(loc(name), "Input should be greater than or equal to " + format_bound(*rule.ge),
                                "greater_than_equal", Json(v)));
        return false;
    }
    if (rule.le && static_cast<double>(v) > *rule.le) {
        issues_.push_back(issue(loc(name), "Input should be less than or equal to " + format_bound(*rule.le),
                                "less_than_equal", Json(v)));
        return false;
    }
    return true;
}

// The pattern shared by the typed readers: a refused value leaves the field present but empty, the
// same state as an allowed null. Only the recorded issue tells the two apart, so check ok() or
// call finish() before acting on is_null().
Field<std::string> BodyReader::str(const std::string& name, Rule rule) {
    Field<std::string> f;
    const Json* m = member(name, rule, f.present);
    if (!m) return f;
    if (m->is_null() && rule.nullable) return f;
    if (!m->is_string()) {
        issues_.push_back(issue(loc(name), "Input should be a valid string", "string_type", *m));
        return f;
    }
    f.value = m->get<std::string>();
    return f;
}

Field<std::int64_t> BodyReader::integer(const std::string& name, Rule rule) {
    Field<std::int64_t> f;
    const Json* m = member(name, rule, f.present);
    if (!m) return f;
    if (m->is_null() && rule.nullable) return f;
    std::int64_t v = 0;
    if (m->is_number_integer()) {
        v = m->get<std::int64_t>();
    } else if (m->is_number_float()) {
        double d = m->get<double>();
        // A float passes if it is whole: 3.0 becomes 3, 3.5 is refused. The 9.0e18 limit lies just
        // under the largest 64-bit integer, which keeps the cast below defined.
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e18) {
            issues_.push_back(issue(loc(name), "Input should be a valid integer, got a number with a fractional part",
                                    "int_from_float", *m));
            return f;
        }
        v = static_cast<std::int64_t>(d);
    } else {
        issues_.push_back(issue(loc(name), "Input should be a valid integer", "int_type", *m));
        return f;
    }
    if (!bounds(name, v, rule)) return f;
    f.value = v;
    return f;
}

Field<double> BodyReader::number(const std::string& name, Rule rule) {
    Field<double> f;
    const Json* m = member(name, rule, f.present);
    if (!m) return f;
    if (m->is_null() && rule.nullable) return f;
    if (!m->is_number()) {
        issues_.push_back(issue(loc(name), "Input should be a valid number", "float_type", *m));
        return f;
    }
    // An integer in the JSON is converted here too, so 3 is read as 3.0 before the bounds are
    // checked.
    double v = m->get<double>();
    if (!bounds(name, v, rule)) return f;
    f.value = v;
    return f;
}

Field<bool> BodyReader::boolean(const std::string& name, Rule rule) {
    Field<bool> f;
    const Json* m = member(name, rule, f.present);
    if (!m) return f;
    if (m->is_null() && rule.nullable) return f;
    if (m->is_boolean()) {
        f.value = m->get<bool>();
    } else if (m->is_number_integer() && (m->get<std::int64_t>() == 0 || m->get<std::int64_t>() == 1)) {
        f.value = m->get<std::int64_t>() == 1;
    } else {
        issues_.push_back(issue(loc(name), "Input should be a valid boolean", "bool_type", *m));
    }
    return f;
}

Field<Json> BodyReader::list(const std::string& name, Rule rule) {
    Field<Json> f;
    const Json* m = member(name, rule, f.present);
    if (!m) return f;
    if (m->is_null() && rule.nullable) return f;
    if (!m->is_array()) {
        issues_.push_back(issue(loc(name), "Input should be a valid list", "list_type", *m));
        return f;
    }
    // Lengths are checked before the copy, and both limits are inclusive. With min_len = 1 an
    // empty list gives "at least 1 item after validation, not 0". The elements themselves are not
    // looked at.
    if (rule.min_len && m->size() < *rule.min_len) {
        issues_.push_back(issue(loc(name),
                                "List should have at least " + std::to_string(*rule.min_len) + " item" +
                                    (*rule.min_len == 1 ? "" : "s") + " after validation, not " +
                                    std::to_string(m->size()),
                                "too_short", *m));
        return f;
    }
    if (rule.max_len && m->size() > *rule.max_len) {
        issues_.push_back(issue(loc(name),
                                "List should have at most " + std::to_string(*rule.max_len) + " item" +
                                    (*rule.max_len == 1 ? "" : "s") + " after validation, not " +
                                    std::to_string(m->size()),
                                "too_long", *m));
        return f;
    }
    f.value = *m;
    return f;
}

// Checks only that the member is an object. Its contents can be read by a second BodyReader, whose
// take_issues() can be fed back here through add_issue().
Field<Json> BodyReader::object(const std::string& name, Rule rule) {
    Field<Json> f;
    const Json* m = member(name, rule, f.present);
    if (!m) return f;
    if (m->is_null() && rule.nullable) return f;
    if (!m->is_object()) {
        issues_.push_back(issue(loc(name), "Input should be a valid dictionary", "dict_type", *m));
        return f;
    }
    f.value = *m;
    return f;
}

// Does nothing when no issue was recorded. The list is left in place, so a second call throws
// again.
void BodyReader::finish() const {
    if (!issues_.empty()) throw ValidationError(issues_);
}

// An absent parameter returns def as it is, without testing it against ge and le.
std::int64_t query_int(const Request& req, const std::string& name, std::int64_t def,
                       std::optional<std::int64_t> ge, std::optional<std::int64_t> le) {
    auto raw = req.query_param(name);
    if (!raw) return def;
    std::int64_t v = 0;
    const char* b = raw->data();
    const char* e = raw->data() + raw->size();
    // std::from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand: "+5"
    // reads as 5.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, v);
    Json loc = Json::array({"query", name});
    // The whole text must be used up: "12abc" stops early and fails, as do an empty value and a
    // number too large for 64 bits.
    if (ec != std::errc{} || p != e || b == e)
        throw ValidationError({issue(loc, "Input should be a valid integer, unable to parse string as an integer",
                                     "int_parsing", Json(*raw))});
    if (ge && v < *ge)
        throw ValidationError({issue(loc, "Input should be greater than or equal to " + std::to_string(*ge),
                                     "greater_than_equal", Json(*raw))});
    if (le && v > *le)
        throw ValidationError({issue(loc, "Input should be less than or equal to " + std::to_string(*le),
                                     "less_than_equal", Json(*raw))});
    return v;
}

// The default replaces only an absent parameter; an empty string that was found is returned as it
// is.
std::string query_str(const Request& req, const std::string& name, const std::string& def) {
    auto raw = req.query_param(name);
    return raw ? *raw : def;
}

}  // namespace sonvero::http
