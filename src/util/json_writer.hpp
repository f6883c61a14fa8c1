#pragma once
// A streaming writer of compact JSON text (UTF-8 kept), for answers large enough that building
// a document tree first would cost more than the query (a project with thousands of segments).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_text.hpp"

namespace sonvero {

class JsonWriter {
public:
    // Compact text keeps UTF-8 and writes "," and ":"; the stored one-line form writes ", " and
    // ": " and escapes everything outside ASCII as lower-case \uXXXX (what history rows hold).
    enum class Style { Compact, StoredLine };
    explicit JsonWriter(Style style = Style::Compact) : ascii_(style == Style::StoredLine) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(double number);
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(int number) { return value(static_cast<std::int64_t>(number)); }
    JsonWriter& value(bool flag);
    JsonWriter& null();
    template <class T>
    JsonWriter& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    JsonWriter& value(const std::vector<std::int64_t>& list);
    // Inserts already-serialised JSON text as one value.
    JsonWriter& raw(std::string_view json_text);

    // Member shorthand: key then value.
    template <class T>
    JsonWriter& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    std::string take() { return std::move(out_); }
    const std::string& text() const { return out_; }
    void reserve(std::size_t n) { out_.reserve(n); }

private:
    void separator();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
    bool ascii_ = false;
};

// Appends text as a JSON string literal: quotes, backslash and control characters escaped;
// with ascii_only also every character outside ASCII. A byte that is not part of well-formed
// UTF-8 becomes U+FFFD in both forms, so that the text is always valid JSON.
void append_json_string(std::string& out, std::string_view text, bool ascii_only = false);

}  // namespace sonvero
