// Thousands of malformed requests against every route of the service: wrong types, nulls,
// huge and negative numbers, long and non-UTF-8 strings, deep nesting, bad framing and
// cross-origin writes. Reports the answers by status, the requests left without an answer
// and whether the process survived; exits 1 on any 5xx (505 for an unsupported HTTP version
// aside), any missing answer or a dead process.
// Usage: bench_hostile <service-binary> [rounds]   (default 2 rounds, about 3,600 requests)

#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "bench_client.hpp"

namespace fs = std::filesystem;

namespace {

// The written configuration, the start-up probe and both ways of sending share this constant, so
// they can't drift apart.
constexpr unsigned short kPort = 18769;

// The default value doubles as the no-answer result: a refused connection, a silent service or a
// stream that ends early all come back with status 0.
struct Outcome {
    int status = 0;  // 0: no answer
    bool closed = false;
    std::string body;
};

// Loops because one send may take only part of the bytes. False means that not one byte went out,
// which Client::send takes as a dead connection and retries. A failure after some bytes gives
// true, so the caller still looks for an answer.
bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return sent > 0;  // a server may refuse before reading everything
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one answer; status 0 when the connection ends or stays silent for 15 s first.
Outcome read_answer(int fd) {
    Outcome out;
    std::string buf;
    char chunk[65536];
    // Each pass first checks whether the bytes held make a whole answer and only then waits for
    // more. Every piece received starts a new 15-second wait, so a slow answer may take longer in
    // total.
    for (;;) {
        auto head_end = buf.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto cl = buf.find("Content-Length: ");
            // A match past the header's end lies in the body and is ignored. An answer that states
            // no length counts as complete at its blank line, with an empty body.
            std::size_t length = cl == std::string::npos || cl > head_end ? 0 : std::stoul(buf.substr(cl + 16));
            if (buf.size() >= head_end + 4 + length) {
                // The status digits start at offset 9, after "HTTP/1.1" and a space. Text there
                // that is not a number gives 0, the same as no answer.
                out.status = std::atoi(buf.substr(9, 3).c_str());
                out.body = buf.substr(head_end + 4, length);
                out.closed = buf.substr(0, head_end).find("Connection: close") != std::string::npos;
                return out;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) return out;
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return out;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

// Every outcome goes into total and by_status, but the request's text is kept only for the
// failures main lists. A 505 therefore shows up in by_status without entering server_errors.
struct Tally {
    std::map<int, int> by_status;
    int total = 0;
    std::vector<std::string> server_errors;  // what drew a 5xx
    std::vector<std::string> unanswered;

    void add(const std::string& what, const Outcome& o) {
        ++total;
        ++by_status[o.status];
        if (o.status == 0) unanswered.push_back(what);
        if (o.status >= 500 && o.status != 505) server_errors.push_back(std::to_string(o.status) + " " + what);
    }
};

// Makes arbitrary bytes printable for the report. The limit n counts input bytes, and an escaped
// byte takes four characters, so the result can be longer than n. A string of 100 letters comes
// out as its first 90 followed by "...(100 bytes)".
std::string shorten(const std::string& s, std::size_t n = 90) {
    std::string out;
    // The unsigned type matters: as a signed char, byte 0xff would be negative and be widened to
    // ffffffff when printed as hex.
    for (unsigned char c : s.substr(0, n)) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (s.size() > n) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

// One kept-alive connection, reopened whenever the service closes it.
class Client {
public:
    ~Client() { drop(); }
    // Opens the connection on first use and keeps it for later calls. The second attempt is for a
    // socket the service closed between requests, where sending fails before any byte leaves. A
    // request that went out but drew no answer is not repeated, so it gets reported instead of
    // hidden by a retry.
    Outcome send(const std::string& method, const std::string& target, const std::string& body,
                 const std::string& extra_headers = "") {
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0) fd_ = bench::connect_port(kPort);
            if (fd_ < 0) return {};
            if (!send_all(fd_, req)) {  // a connection the service already closed
                drop();
                continue;
            }
            Outcome o = read_answer(fd_);
            // After a silence a late answer could still arrive and be taken for the next
            // request's, so the socket is given up.
            if (o.status == 0 || o.closed) drop();
            return o;
        }
        return {};
    }

private:
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// A fresh socket for each call keeps the remains of a badly framed request from being read as the
// start of the next one. The result of send_all is not needed, since an answer is looked for
// either way.
Outcome raw_once(const std::string& bytes) {
    int fd = bench::connect_port(kPort);
    if (fd < 0) return {};
    send_all(fd, bytes);
    Outcome o = read_answer(fd);
    ::close(fd);
    return o;
}

// Takes the first "id": in the text; the quote before id keeps "project_id": from matching. A body
// of {"id": 12} gives 12, and one without the member gives 0, which main treats as a failed
// creation.
std::int64_t id_in(const std::string& body) {
    auto pos = body.find("\"id\":");
    return pos == std::string::npos ? 0 : std::atoll(body.c_str() + pos + 5);
}

// Returns once the port accepts a connection, trying 10,000 times with a 1 ms pause. Unlike
// start_service it also detaches standard input and output, so nothing the service prints mixes
// with the report.
pid_t start_quiet(const char* binary) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    char* args[] = {const_cast<char*>(binary), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, binary, &files, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) throw std::runtime_error("cannot start the service");
    for (int i = 0; i < 10000; ++i) {
        int fd = bench::connect_port(kPort);
        if (fd >= 0) {
            ::close(fd);
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("service did not start");
}

// Builds a three-second clip from ffmpeg's generated picture and tone, so no media file is needed.
// ffmpeg's own messages stay visible because only its input is redirected. The result is true only
// when it exits with 0 and the file exists.
bool make_video(const fs::path& out) {
    pid_t pid = 0;
    std::string path = out.string();
    const char* args[] = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
                          "sine=frequency=440:duration=3", "-shortest", "-pix_fmt", "yuv420p", path.c_str(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    int rc = posix_spawnp(&pid, "ffmpeg", &files, nullptr, const_cast<char**>(args), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out);
}

// with_member searches for a quoted name, a colon and one space, so base must be spelled that way.
// A route with fields needs at least {} as its base; the routes with an empty base have no fields.
// Fields may name members that base lacks.
struct RouteSpec {
    std::string method;
    std::string pattern;  // "{p}" project id, "{s}" segment id, "{j}" job id
    std::vector<std::string> fields;
    std::string base;  // a valid body the hostile values are put into, one member at a time
};

// Replaces every occurrence, searching again from the start each time, so a value must not contain
// its own placeholder or the loop would not end. With p = 7, /api/v1/projects/{p}/undo becomes
// /api/v1/projects/7/undo.
std::string fill(std::string pattern, const std::string& p, const std::string& s, const std::string& j) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{p}", p}, {"{s}", s}, {"{j}", j}}) {
        for (auto pos = pattern.find(key); pos != std::string::npos; pos = pattern.find(key))
            pattern.replace(pos, key.size(), value);
    }
    return pattern;
}

// base with member `field` set to the JSON text `value` (added when absent).
std::string with_member(const std::string& base, const std::string& field, const std::string& value) {
    std::string key = "\"" + field + "\": ";
    auto pos = base.find(key);
    // The closing brace is cut off and put back after the new member: {"project_id": 7} with voice
    // set to null becomes {"project_id": 7, "voice": null}. The empty object is handled apart
    // because it must not get a leading comma.
    if (pos == std::string::npos) {
        if (base == "{}") return "{" + key + value + "}";
        return base.substr(0, base.size() - 1) + ", " + key + value + "}";
    }
    // The member's value ends at the next top-level ',' or '}' of the flat base objects used here.
    auto start = pos + key.size();
    // In {"timestamps": [0.5, 1.5, 2.5]} the opening bracket raises depth to 1, so the commas
    // inside are passed over. The closing bracket brings it back to 0, and the final brace ends
    // the value.
    int depth = 0;
    bool in_string = false;
    std::size_t end = start;
    for (; end < base.size(); ++end) {
        char c = base[end];
        if (in_string) {
            // Steps over the escaped character as well, so an escaped quote does not end the
            // string.
            if (c == '\\') ++end;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') ++depth;
        else if ((c == ']' || c == '}') && depth > 0) --depth;
        else if ((c == ',' || c == '}') && depth == 0) break;
    }
    return base.substr(0, start) + value + base.substr(end);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service-binary> [rounds]\n", argv[0]);
        return 2;
    }
    // An argument that is zero, negative or not a number still gives one round.
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    fs::path dir = fs::temp_directory_path() / ("sonvero-bench-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Removes the working directory on every later return from main, the early ones included. The
    // error_code overload is used because an exception leaving a destructor would terminate the
    // program.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    fs::path video = dir / "tiny clip.mp4";
    if (!make_video(video)) {
        std::fprintf(stderr, "ffmpeg could not make the test video\n");
        return 2;
    }
    std::ofstream(dir / "config.yaml") << "mode: production\nmock:\n  delay_seconds: 0.0\nserver:\n  port: " << kPort
                                       << "\ndatabase:\n  path: " << (dir / "sonvero.db").string()
                                       << "\nprojects:\n  base_path: " << (dir / "projects").string() << "\n";
    ::setenv("SONVERO_CONFIG_PATH", (dir / "config.yaml").c_str(), 1);
    ::setenv("SONVERO_LOG_DIR", (dir / "logs").c_str(), 1);
    // The child gets its environment when it is spawned, so both variables have to be set before
    // this call.
    pid_t pid = start_quiet(argv[1]);

    Client client;
    auto video_json = "\"" + video.string() + "\"";
    std::vector<std::int64_t> projects, segments;
    // Two projects get three segments each, at 0 to 0.5, 1 to 1.5 and 2 to 2.5 seconds, all inside
    // the three-second clip. The first project and its first two segments supply the ids for the
    // routes.
    for (int i = 0; i < 2; ++i) {
        auto o = client.send("POST", "/api/v1/projects", "{\"video_path\": " + video_json + "}");
        projects.push_back(id_in(o.body));
        for (int k = 0; k < 3; ++k) {
            auto s = client.send("POST", "/api/v1/segments",
                                 "{\"project_id\": " + std::to_string(projects.back()) + ", \"start_time\": " +
                                     std::to_string(k) + ".0, \"end_time\": " + std::to_string(k) +
                                     ".5, \"original_text\": \"line\"}");
            segments.push_back(id_in(s.body));
        }
    }
    // The sweep needs real ids, or its otherwise valid requests would not reach stored records.
    // The service is stopped explicitly because Cleanup removes only the directory.
    if (projects[0] <= 0 || segments[0] <= 0) {
        std::fprintf(stderr, "could not create the projects and segments\n");
        bench::stop_service(pid);
        return 2;
    }
    const std::string P = std::to_string(projects[0]), S = std::to_string(segments[0]),
                      S2 = std::to_string(segments[1]);

    // The base bodies fit the data made above: a new segment at 2.6 to 2.9 starts after the third
    // one ends, and a split at 0.25 falls inside the first. The routes run in this order on the
    // same project, so one added after the DELETE would find its project gone.
    const std::vector<RouteSpec> routes = {
        {"GET", "/health", {}, ""},
        {"GET", "/api/v1/voice-roles", {}, ""},
        {"GET", "/api/v1/projects", {}, ""},
        {"POST", "/api/v1/projects", {"video_path", "project_path", "source_language", "target_language"},
         "{\"video_path\": " + video_json + "}"},
        {"GET", "/api/v1/projects/{p}", {}, ""},
        {"PUT", "/api/v1/projects/{p}",
         {"source_language", "target_language", "status", "multi_speaker", "preserve_bg_music", "vocal_gain",
          "bg_gain"},
         "{}"},
        {"POST", "/api/v1/projects/{p}/undo", {}, ""},
        {"POST", "/api/v1/projects/{p}/redo", {}, ""},
        {"POST", "/api/v1/projects/{p}/segments/from-tags", {"timestamps"}, "{\"timestamps\": [0.5, 1.5, 2.5]}"},
        {"POST", "/api/v1/projects/{p}/segments/reset", {}, ""},
        {"GET", "/api/v1/segments/{s}", {}, ""},
        {"GET", "/api/v1/segments/project/{p}", {}, ""},
        {"GET", "/api/v1/segments/{s}/raw-segments", {}, ""},
        {"POST", "/api/v1/segments",
         {"project_id", "start_time", "end_time", "original_text", "translated_text", "voice_role"},
         "{\"project_id\": " + P + ", \"start_time\": 2.6, \"end_time\": 2.9, \"original_text\": \"x\"}"},
        {"PUT", "/api/v1/segments/{s}",
         {"start_time", "end_time", "original_text", "translated_text", "status", "voice_role"}, "{}"},
        {"POST", "/api/v1/segments/batch-update-original", {"updates"}, "{\"updates\": []}"},
        {"POST", "/api/v1/segments/batch-update-translation", {"updates"}, "{\"updates\": []}"},
        {"POST", "/api/v1/segments/merge", {"segment_ids"}, "{\"segment_ids\": [" + S + ", " + S2 + "]}"},
        {"POST", "/api/v1/segments/{s}/split", {"split_after_raw_ids"}, "{\"split_after_raw_ids\": [1]}"},
        {"POST", "/api/v1/segments/{s}/split-at-time", {"time"}, "{\"time\": 0.25}"},
        {"POST", "/api/v1/jobs/asr", {"project_id", "resume"}, "{\"project_id\": " + P + "}"},
        {"POST", "/api/v1/jobs/translate", {"project_id"}, "{\"project_id\": " + P + "}"},
        {"POST", "/api/v1/jobs/tts", {"project_id", "segment_id", "voice", "force"}, "{\"project_id\": " + P + "}"},
        {"POST", "/api/v1/jobs/render", {"project_id"}, "{\"project_id\": " + P + "}"},
        {"POST", "/api/v1/jobs/bg-separation", {"project_id"}, "{\"project_id\": " + P + "}"},
        {"GET", "/api/v1/jobs/{j}", {}, ""},
        {"POST", "/api/v1/jobs/{j}/cancel", {}, ""},
        {"GET", "/api/v1/jobs/project/{p}", {}, ""},
        {"DELETE", "/api/v1/projects/{p}", {}, ""},  // last: it takes the project away
    };

    // The brackets balance, so this is well-formed JSON of 200,000 bytes that tries nesting depth,
    // not syntax.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::vector<std::string> values = {
        "null", "true", "\"\"", "\"x\"", "0", "-1", "-1e308", "1e308", "1e999", "9223372036854775807",
        "9223372036854775808", "-9223372036854775809", "1.5", "[]", "{}", "[1, \"a\", null]", "{\"a\": 1}",
        "\"../../../../etc/passwd\"", "\"\\u0000\"", "\"\\ud800\"", "\"" + std::string(300, 'z') + "\"",
        "\"" + std::string(100000, 'a') + "\"", "\"\xff\xfe\"", "\"caf\xe9\"", "[[[[[[[[1]]]]]]]]", deep,
        "[{\"segment_id\": \"x\"}, {\"segment_id\": " + S + ", \"original_text\": null}]",
        "[{\"segment_id\": 1e300, \"translated_text\": 5}]",
    };
    // These go into the path still percent-encoded. %C3%A9 is valid UTF-8 that is no number, while
    // %FF and the encoded surrogate %ED%A0%80 are not valid UTF-8. The twenty-digit number does
    // not fit 64 bits.
    const std::vector<std::string> ids = {"abc",  "-1",   "0",   "99999999999999999999", "%FF", "%00",
                                          "1.5",  "%C3%A9", "%ED%A0%80", std::string(5000, '9'), "1e3"};
    // An empty body, valid JSON that is not an object, broken JSON and an empty object are all
    // here, so parsing and the check of the body's shape are both reached.
    const std::vector<std::string> whole_bodies = {"",     "null", "[]",    "garbage", "{\"a\":", "\"\xff\"",
                                                   "1e999", deep,  "{" + std::string(70, '[') + "}", "{}"};
    const std::vector<std::string> queries = {"?skip=%FF", "?limit=-1", "?skip=99999999999999999999",
                                              "?limit=abc", "?language=%FF%FE", "?language=" + std::string(400, 'x'),
                                              "?%E2%82=1", "?skip=1&skip=2"};
    // The third origin begins like a local one, which shows up a check that compares only the
    // start of the name.
    const std::vector<std::string> origins = {"https://evil.example", "null", "http://localhost.evil.example",
                                              "file://"};

    Tally tally;
    // All these requests share one client, so the service's handling of one is followed by the
    // next on the same connection wherever it stays open.
    auto run = [&](const std::string& method, const std::string& target, const std::string& body,
                   const std::string& headers = "") {
        auto o = client.send(method, target, body, headers);
        tally.add(method + " " + shorten(target) + " " + shorten(body) + (headers.empty() ? "" : " [" + shorten(headers, 40) + "]"), o);
    };

    auto t0 = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        // The number of requests depends on the route: GET /health has no placeholder, body or
        // fields, so it gets 8 queries and 4 origins, 12 requests a round. Each field of a route
        // adds one request for every entry of values.
        for (const auto& r : routes) {
            const std::string good = fill(r.pattern, P, S, "1");
            // Bad path parameters.
            if (r.pattern.find('{') != std::string::npos)
                for (const auto& id : ids) run(r.method, fill(r.pattern, id, id, id), r.base);
            // Bad query members.
            for (const auto& q : queries) run(r.method, good + q, r.base);
            // Whole bodies of the wrong shape.
            if (r.method != "GET")
                for (const auto& b : whole_bodies) run(r.method, good, b);
            // One hostile member at a time in an otherwise valid body.
            for (const auto& f : r.fields)
                for (const auto& v : values) run(r.method, good, with_member(r.base, f, v));
            // Cross-origin writes (and reads, which are answered).
            for (const auto& origin : origins) run(r.method, good, r.base, "Origin: " + origin + "\r\n");
        }
    }

    // Framing, one connection each.
    const std::string host = "Host: 127.0.0.1\r\n";
    // These bypass Client because it would write a correct request line and length itself. The
    // zero byte is added as a one-character string, since a literal converted from a C string
    // would end there.
    const std::vector<std::string> framing = {
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n{}",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n{}",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n{}",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked, br\r\n\r\n",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n",
        "POST /api/v1/projects HTTP/1.1\r\n" + host + "Content-Length: 17000000\r\n\r\n{}",
        "GET /health HTTP/1.1\r\n" + host + "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
        "GET /health HTTP/1.1\r\n" + host + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n",
        "GET /health HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n",
        "GET /health HTTP/1.1\r\n" + host + "X-A: \x7f\x01\r\n\r\n",
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /health\r\n\r\n",
        "GET  HTTP/1.1\r\n" + host + "\r\n",
        "GET /health HTTP/2.0\r\n" + host + "\r\n",
        "GET /health HTTP/1.2\r\n" + host + "\r\n",
        "GET /health HTTP/9.9\r\n" + host + "\r\n",
        "GET /health HTP/1.1\r\n" + host + "\r\n",
        "GET /h\xff\xfe HTTP/1.1\r\n" + host + "\r\n",
        "GET /api/v1/projects/%FF HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
        "\r\n\r\nGET /health HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
    };
    for (int round = 0; round < rounds; ++round)
        for (const auto& bytes : framing) tally.add("raw " + shorten(bytes, 70), raw_once(bytes));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Still alive and serving?
    int wstatus = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. If it has exited, this call also
    // reaps it.
    bool alive = ::waitpid(pid, &wstatus, WNOHANG) == 0;
    if (alive) {
        // A new client means a new connection, so the check does not depend on the state the sweep
        // left its socket in.
        Client check;
        alive = check.send("GET", "/health", "").status == 200;
    }
    // Asks again because the process may have ended during the check. For a child already reaped
    // above the call gives -1, so no signal is sent to a process id that may belong to something
    // else by now.
    if (::waitpid(pid, &wstatus, WNOHANG) == 0) bench::stop_service(pid);

    std::printf("%d malformed requests over %zu routes in %.1f s\n", tally.total, routes.size(), seconds);
    // The map is sorted by status, so the requests without an answer, stored under 0, come first.
    for (const auto& [status, n] : tally.by_status)
        std::printf("  %s %6d\n", status == 0 ? "no answer" : ("HTTP " + std::to_string(status)).c_str(), n);
    // 505 is the answer to an unsupported HTTP version, not a failure of the service.
    int server_errors = static_cast<int>(tally.server_errors.size());
    std::printf("5xx other than 505: %d, without an answer: %zu, process alive at the end: %s\n", server_errors,
                tally.unanswered.size(), alive ? "yes" : "no");
    // Repeated rounds can produce the same line again; the set prints each distinct one once and
    // stops at 60. The counts above still include the repeats.
    std::set<std::string> shown;
    for (const auto& e : tally.server_errors)
        if (shown.size() < 60 && shown.insert(e).second) std::printf("  5xx: %s\n", e.c_str());
    for (std::size_t i = 0; i < tally.unanswered.size() && i < 30; ++i)
        std::printf("  no answer: %s\n", tally.unanswered[i].c_str());
    return server_errors == 0 && tally.unanswered.empty() && alive ? 0 : 1;
}
