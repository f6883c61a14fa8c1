#pragma once
// The soak's HTTP side: a tally of the answers, a client that reconnects, and the few calls
// its drivers make.

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_client.hpp"

namespace soak {

using nlohmann::json;

constexpr unsigned short kPort = 18770;
constexpr const char* kBusyDetail = "Database is busy, try again";

struct Tally {
    std::mutex m;
    std::map<int, long> by_status;
    long busy_503 = 0;
    long no_answer = 0;
    std::vector<std::string> server_errors;  // first few 5xx, for the report

    void add(int status, const std::string& body) {
        std::lock_guard lock(m);
        ++by_status[status];
        if (status == 503 && body.find(kBusyDetail) != std::string::npos) {
            ++busy_503;
        } else if (status >= 500 && server_errors.size() < 10) {
            server_errors.push_back(std::to_string(status) + " " + body.substr(0, 200));
        }
    }
};

// A client connection that reconnects after the server closed it; -1 status means no answer.
class Client {
public:
    explicit Client(Tally& tally) : tally_(tally) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    int call(const std::string& method, const std::string& target, const std::string& body, std::string& out) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = bench::connect_port(kPort);
            if (fd_ < 0) break;
            try {
                int status = bench::exchange(fd_, method, target, body, out);
                tally_.add(status, out);
                return status;
            } catch (const std::exception&) {
                // A kept-alive connection the server closed between requests is retried once.
                ::close(fd_);
                fd_ = -1;
            }
        }
        std::lock_guard lock(tally_.m);
        ++tally_.no_answer;
        return -1;
    }
    json get_json(const std::string& target) {
        std::string out;
        int status = call("GET", target, "", out);
        if (status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(status));
        return json::parse(out);
    }

private:
    Tally& tally_;
    int fd_ = -1;
};

inline bool final_status(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

// The project as the service answered its creation.
inline json create_project(Client& c, const std::string& video, const std::string& language = "es") {
    std::string out;
    json body = {{"video_path", video}, {"source_language", "en"}, {"target_language", language}};
    if (c.call("POST", "/api/v1/projects", body.dump(), out) != 201 &&
        c.call("POST", "/api/v1/projects", body.dump(), out) != 201)
        throw std::runtime_error("cannot create a project: " + out);
    return json::parse(out);
}

// A read during the run: a busy answer is no reason to stop a driver.
inline std::optional<json> try_get(Client& c, const std::string& target) {
    std::string out;
    if (c.call("GET", target, "", out) != 200) return std::nullopt;
    return json::parse(out);
}

inline std::string segments_of(std::int64_t project) { return "/api/v1/segments/project/" + std::to_string(project); }

inline std::int64_t start_job(Client& c, const std::string& kind, std::int64_t project, bool force = false) {
    std::string out;
    json body = {{"project_id", project}};
    if (force) body["force"] = true;
    int status = c.call("POST", "/api/v1/jobs/" + kind, body.dump(), out);
    return status == 201 ? json::parse(out).at("id").get<std::int64_t>() : 0;
}

}  // namespace soak
