/*
 * Fills environment variables into configuration text with a single left-to-right scan, and
 * applies that scan to each string in a tree by recursion.
 */
#include "config/placeholders.hpp"

#include <cstdlib>

namespace sonvero {

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string resolve_placeholders(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            std::size_t j = i + 2;
            while (j < text.size() && is_name_char(text[j])) ++j;
            // Without a name and a closing brace only the "$" is copied and the scan goes on right
            // behind it, so a later placeholder still counts: with B set to "x", "${A${B}" becomes
            // "${Ax".
            if (j > i + 2 && j < text.size() && text[j] == '}') {
                const std::string name(text.substr(i + 2, j - i - 2));
                if (const char* value = std::getenv(name.c_str())) out += value;
                i = j + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

ConfigTree resolve_env_vars(ConfigTree data) {
    if (data.is_string()) return resolve_placeholders(data.get_ref<const std::string&>());
    if (data.is_object() || data.is_array()) {
        // Range-for visits mapping values (keys stay as they are) and list items.
        for (auto& item : data) item = resolve_env_vars(std::move(item));
    }
    return data;
}

}  // namespace sonvero
