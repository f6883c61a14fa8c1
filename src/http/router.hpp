#pragma once
// Route table: method, pattern with typed parameters ("/api/v1/projects/{project_id:int}"),
// handler. Unknown path 404, known path with another method 405, a typed parameter that
// does not parse 422.

#include <string>
#include <vector>

#include "http/request.hpp"

namespace sonvero::http {

struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    std::string tag;
};

class Router {
public:
    void add(std::string method, std::string pattern, Handler handler, std::string tag = {});
    const std::vector<Route>& routes() const { return routes_; }

    struct Match {
        const Route* route = nullptr;   // set when a route matched path and method
        bool path_known = false;        // some route matched the path (405 otherwise 404)
        std::vector<ValidationIssue> param_issues;  // typed parameters that did not parse
    };
    // Fills req.path_params on a match.
    Match match(Request& req) const;

private:
    struct Piece {
        std::string text;  // literal, or parameter name
        bool param = false;
        bool is_int = false;
    };
    struct Compiled {
        std::vector<Piece> parts;
    };
    std::vector<Route> routes_;
    std::vector<Compiled> compiled_;
};

}  // namespace sonvero::http
