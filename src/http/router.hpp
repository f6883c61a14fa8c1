#pragma once
// Route table: method, pattern with typed parameters ("/api/v1/projects/{project_id:int}"),
// handler. Unknown path 404, known path with another method 405, a typed parameter that
// does not parse 422. A HEAD request matches the GET route of its path.

#include <string>
#include <vector>

#include "http/request.hpp"
#include "http/validation.hpp"

namespace sonvero::http {

// A body member or query parameter as the API description shows it. `schema` gives the type
// and any format; `rule` is the validation rule the handler reads it with.
struct FieldDoc {
    std::string name;
    Json schema;
    Rule rule = {};
    std::string description = {};
};

// What GET /openapi.json says about a route. The generic answers (403, 405, 413, 422, 431,
// 500) are added from the method and the route's parameters; `errors` lists the route's own.
struct RouteDoc {
    std::string summary;
    std::vector<FieldDoc> body = {};   // members of a JSON object body; none: no body
    std::vector<FieldDoc> query = {};
    int status = 200;
    Json answer = nullptr;             // schema of the success answer; null: no content
    std::vector<int> errors = {};      // e.g. 400, 404, 503
    bool etag = false;                 // answers an ETag and 304 to a matching If-None-Match
};

struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    std::string tag;
    RouteDoc doc;
};

class Router {
public:
    void add(std::string method, std::string pattern, Handler handler, std::string tag = {}, RouteDoc doc = {});
    const std::vector<Route>& routes() const { return routes_; }
    // Named answer schemas the route docs refer to as {"$ref": "#/components/schemas/<name>"}.
    void add_schema(const std::string& name, Json schema) { schemas_[name] = std::move(schema); }
    const Json& schemas() const { return schemas_; }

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
    Json schemas_ = Json::object();
};

}  // namespace sonvero::http
