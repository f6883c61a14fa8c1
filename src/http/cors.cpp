#include "http/cors.hpp"

#include <algorithm>
#include <cctype>

namespace sonvero::http {

namespace {
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_port(std::string_view s) {
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Splits "host[:port]" / "[v6][:port]"; false when the form is malformed.
bool split_host_port(std::string_view hp, std::string& host) {
    if (hp.empty()) return false;
    if (hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos) return false;
        host = lower(hp.substr(0, close + 1));
        auto rest = hp.substr(close + 1);
        if (rest.empty()) return true;
        return rest.front() == ':' && is_port(rest.substr(1));
    }
    auto colon = hp.find(':');
    host = lower(hp.substr(0, colon));
    if (colon == std::string_view::npos) return true;
    return is_port(hp.substr(colon + 1));
}

bool loopback_name(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The listening address as a Host header or origin writes it (an IPv6 one in brackets); empty
// when it is not a loopback address.
std::string own_name(const CorsPolicy& policy) {
    if (policy.listen_host.empty() || !is_loopback_address(policy.listen_host)) return {};
    std::string h = lower(policy.listen_host);
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return h;
}

bool own_or_loopback_name(const CorsPolicy& policy, const std::string& host) {
    if (loopback_name(host)) return true;
    const std::string own = own_name(policy);
    return !own.empty() && host == own;
}

// "host[:port]" of an http or https origin; false when it is not one.
bool origin_authority(std::string_view origin, std::string& host) {
    std::string_view rest;
    std::string o = lower(origin);
    std::string_view ov = o;
    if (ov.rfind("http://", 0) == 0)
        rest = ov.substr(7);
    else if (ov.rfind("https://", 0) == 0)
        rest = ov.substr(8);
    else
        return false;
    // An origin has no path; a trailing slash or path means it is not an origin.
    if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) return false;
    return split_host_port(rest, host);
}
}  // namespace

bool is_loopback_origin(std::string_view origin) {
    std::string host;
    return origin_authority(origin, host) && loopback_name(host);
}

bool origin_allowed(const CorsPolicy& policy, std::string_view origin) {
    std::string host;
    if (origin_authority(origin, host) && own_or_loopback_name(policy, host)) return true;
    return std::find(policy.extra_origins.begin(), policy.extra_origins.end(), origin) != policy.extra_origins.end();
}

bool is_loopback_host_header(std::string_view host_header) {
    std::string host;
    return split_host_port(host_header, host) && loopback_name(host);
}

bool host_header_allowed(const CorsPolicy& policy, std::string_view host_header) {
    std::string host;
    return split_host_port(host_header, host) && own_or_loopback_name(policy, host);
}

bool is_loopback_address(std::string_view listen_host) {
    std::string h = lower(listen_host);
    return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

}  // namespace sonvero::http
