#pragma once
// Cross-origin and Host checks. Only loopback origins (any port, http or https) and
// explicitly configured ones may call the service from a browser; while the service
// listens on loopback, a non-loopback Host header is refused (closes DNS rebinding).

#include <string>
#include <string_view>
#include <vector>

namespace sonvero::http {

struct CorsPolicy {
    std::vector<std::string> extra_origins;  // exact origins, e.g. "app://sonvero"
    bool check_host = true;                  // on when listening on a loopback address
    // The address the service listens on ("127.0.0.2", "::1"): while it is a loopback one, a
    // Host header or origin naming it is the service's own, like the usual loopback names.
    std::string listen_host = {};
};

bool is_loopback_origin(std::string_view origin);
bool origin_allowed(const CorsPolicy& policy, std::string_view origin);
// The Host header value names a loopback host (with or without a port).
bool is_loopback_host_header(std::string_view host);
// ... or the policy's own loopback listening address.
bool host_header_allowed(const CorsPolicy& policy, std::string_view host);
bool is_loopback_address(std::string_view listen_host);

}  // namespace sonvero::http
