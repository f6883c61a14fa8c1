#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "util/log.hpp"
#include "util/loop_gate.hpp"

namespace sonvero::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// What a connection past the limit may send and how long it may take: a health check fits.
constexpr std::size_t kOverflowConnections = 32;
constexpr std::size_t kOverflowBodyLimit = 4096;
constexpr auto kOverflowReadTimeout = std::chrono::seconds(5);
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);

struct Refusal {
    int status;
    const char* detail;
};

// The answer to a request that could not be read; nothing when the client left or went quiet.
std::optional<Refusal> refusal_for(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) return Refusal{413, "Request body too large"};
    if (ec == bhttp::error::header_limit) return Refusal{431, "Request header fields too large"};
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
        return Refusal{400, "Malformed request"};
    return std::nullopt;
}

// The parser refuses every version but 1.0 and 1.1 alike; a well-formed other version
// ("HTTP/2.0") is one we do not support, anything else a malformed request line.
Refusal version_refusal(std::string_view pending) {
    auto line = pending.substr(0, pending.find("\r\n"));
    auto sp = line.rfind(' ');
    auto version = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
        digit(version[7]))
        return Refusal{505, "HTTP version not supported"};
    return Refusal{400, "Malformed request"};
}

// Framing that the parser lets through but that could be read two ways by a proxy in front.
std::optional<Refusal> framing_refusal(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    if (head.count(bhttp::field::content_length) > 1 ||
        head[bhttp::field::content_length].find(',') != beast::string_view::npos)
        return Refusal{400, "Malformed request"};
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked())
        return Refusal{400, "Malformed request"};
    return std::nullopt;
}

// One Host header in an HTTP/1.1 request, at most one in HTTP/1.0: a request without one, or
// with two that may name different hosts, cannot be told apart from one meant for another
// server.
std::optional<Refusal> host_refusal(const bhttp::request_parser<bhttp::string_body>& parser) {
    const auto& head = parser.get();
    const auto hosts = head.count(bhttp::field::host);
    if (hosts > 1) return Refusal{400, "More than one Host header"};
    if (hosts == 0 && head.version() >= 11) return Refusal{400, "Missing Host header"};
    return std::nullopt;
}

// Whether the request whose header the parser holds asked for HEAD (an answer without body).
bool asks_head(const bhttp::request_parser<bhttp::string_body>& parser) {
    return parser.is_header_done() && parser.get().method() == bhttp::verb::head;
}

Request to_request(bhttp::request<bhttp::string_body>&& msg) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    auto q = target.find('?');
    req.path = percent_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) req.query = parse_query(target.substr(q + 1));
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    return req;
}

bhttp::response<bhttp::string_body> to_message(Response&& res, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    msg.set(bhttp::field::server, "sonvero");
    if (!res.content_type.empty()) msg.set(bhttp::field::content_type, res.content_type);
    for (auto& [k, v] : res.headers) msg.insert(k, v);
    msg.body() = std::move(res.body);
    msg.keep_alive(keep_alive);
    msg.prepare_payload();
    return msg;
}

// Writes the answer; to a HEAD request without its body, the header giving its length.
asio::awaitable<void> write_answer(beast::tcp_stream& stream, Response res, unsigned version, bool keep_alive,
                                   bool head, beast::error_code& ec) {
    auto msg = to_message(std::move(res), version, keep_alive);
    if (!head) {
        co_await bhttp::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    const auto length = msg.body().size();
    bhttp::response<bhttp::empty_body> bare(std::move(msg.base()));
    bare.content_length(length);
    co_await bhttp::async_write(stream, bare, asio::redirect_error(asio::use_awaitable, ec));
}

Response busy_answer() {
    Response r = Response::detail(503, "The service has too many open connections; try again shortly");
    r.headers.emplace_back("Retry-After", "1");
    return r;
}

void spawn_background(asio::io_context& ioc, std::vector<BackgroundTask>&& tasks) {
    for (auto& task : tasks) {
        asio::co_spawn(ioc, std::move(task), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                get_logger("sonvero.http")->error("Background task failed\n{}", ex.what());
            } catch (...) {
                get_logger("sonvero.http")->error("Background task failed");
            }
        });
    }
}

}  // namespace

struct Server::Impl {
    asio::io_context& ioc;
    const Dispatcher& dispatcher;
    ServerOptions options;
    tcp::acceptor acceptor;
    bool stopped = false;

    Impl(asio::io_context& c, const Dispatcher& d, ServerOptions o)
        : ioc(c), dispatcher(d), options(std::move(o)), acceptor(c) {}

    asio::steady_timer backoff_timer{ioc};
    // Shared with the connections: a connection's frame may be destroyed with the loop, after
    // the server is gone.
    struct Places {
        std::size_t served = 0;    // connections served in full
        std::size_t overflow = 0;  // connections past the limit, getting one answer each
        LoopGate freed;
    };
    std::shared_ptr<Places> places = std::make_shared<Places>();

    // A connection's place, counted by the accept loop when it took the connection: given back,
    // and the accept loop told, when the connection ends.
    struct Slot {
        std::shared_ptr<Places> places;
        bool limited;
        Slot(std::shared_ptr<Places> p, bool l) : places(std::move(p)), limited(l) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            --(limited ? places->overflow : places->served);
            places->freed.open();
        }
    };

    // Answers a request that cannot be served and closes the connection.
    asio::awaitable<void> refuse(beast::tcp_stream& stream, Refusal refusal, bool head = false) {
        beast::error_code ec;
        stream.expires_after(options.read_timeout);
        co_await write_answer(stream, Response::detail(refusal.status, refusal.detail), 11, false, head, ec);
        if (ec) co_return;
        // Closing with unread bytes from the client makes the kernel reset the connection,
        // which can destroy the answer before the client reads it: read a bounded amount first.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(std::chrono::seconds(2));
        std::array<char, 16384> scratch;
        std::size_t drained = 0;
        while (!ec && drained < 1024 * 1024)
            drained += co_await stream.async_read_some(asio::buffer(scratch),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    }

    // A connection past the limit (`limited`) gets one answer: the health check if it asked
    // for that, else 503; it may send little and must send it soon.
    asio::awaitable<void> connection(tcp::socket socket, bool limited) {
        Slot slot(places, limited);
        const auto read_timeout = limited ? std::chrono::duration_cast<std::chrono::seconds>(kOverflowReadTimeout)
                                          : options.read_timeout;
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool first = true;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(limited ? kOverflowBodyLimit : options.body_limit);
            parser.header_limit(kHeaderLimit);
            // Between requests on a kept-alive connection the idle time-out applies until the
            // next request starts; from its first byte (or from the connect) the read time-out.
            if (!first && buffer.size() == 0) {
                stream.expires_after(options.idle_timeout);
                auto n = co_await stream.async_read_some(buffer.prepare(4096),
                                                         asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                buffer.commit(n);
            }
            first = false;
            stream.expires_after(read_timeout);
            co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::bad_version) {
                auto data = buffer.cdata();
                std::string_view pending(static_cast<const char*>(data.data()), data.size());
                co_await refuse(stream, version_refusal(pending));
                break;
            }
            if (ec) {
                if (auto refusal = refusal_for(ec)) co_await refuse(stream, *refusal, asks_head(parser));
                break;
            }
            if (auto refusal = framing_refusal(parser)) {
                co_await refuse(stream, *refusal, asks_head(parser));
                break;
            }
            if (auto refusal = host_refusal(parser)) {
                co_await refuse(stream, *refusal, asks_head(parser));
                break;
            }
            {
                auto& head = parser.get();
                auto expect = head[bhttp::field::expect];
                if (beast::iequals(expect, "100-continue")) {
                    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
                    co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
            }
            stream.expires_after(read_timeout);
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (auto refusal = refusal_for(ec)) co_await refuse(stream, *refusal, asks_head(parser));
                break;
            }
            stream.expires_never();
            auto msg = parser.release();
            unsigned version = msg.version();
            bool keep_alive = msg.keep_alive() && !stopped && !limited;
            Request req = to_request(std::move(msg));
            Response res;
            if (limited && !(req.method == "GET" && req.path == options.health_path)) {
                res = busy_answer();
                dispatcher.add_cors_headers(req, res);
            } else {
                res = co_await dispatcher.handle(req);
            }
            auto tasks = std::move(res.background);
            stream.expires_after(read_timeout);
            co_await write_answer(stream, std::move(res), version, keep_alive, req.method == "HEAD", ec);
            // Background work starts once the answer is on its way, whether or not the client read it.
            spawn_background(ioc, std::move(tasks));
            if (ec || !keep_alive) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
    }

    asio::awaitable<void> accept_loop() {
        auto backoff = kAcceptBackoffFirst;
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                // Out of descriptors and similar: the pending connection stays pending, so an
                // immediate retry fails again. Keep serving the connections we have and retry
                // later, one log line per wait.
                get_logger("sonvero.http")
                    ->warn("Accept failed: {}; retrying in {} ms", ec.message(), backoff.count());
                backoff_timer.expires_after(backoff);
                co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (stopped) co_return;
                backoff = std::min(backoff * 2, kAcceptBackoffMax);
                continue;
            }
            backoff = kAcceptBackoffFirst;
            const bool limited = places->served >= options.max_connections;
            ++(limited ? places->overflow : places->served);
            asio::co_spawn(ioc, connection(std::move(socket), limited), asio::detached);
            // Past both limits the next connection waits in the listen queue for a free slot.
            for (;;) {
                places->freed.reset();
                if (stopped) co_return;
                if (places->served < options.max_connections || places->overflow < kOverflowConnections) break;
                co_await places->freed.wait();
            }
        }
    }
};

Server::Server(asio::io_context& ioc, const Dispatcher& dispatcher, ServerOptions options)
    : impl_(std::make_unique<Impl>(ioc, dispatcher, std::move(options))) {}

Server::~Server() = default;

unsigned short Server::listen() {
    auto& acc = impl_->acceptor;
    std::string host = impl_->options.host;
    if (host == "localhost") host = "127.0.0.1";
    tcp::endpoint ep{asio::ip::make_address(host), impl_->options.port};
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen(asio::socket_base::max_listen_connections);
    return acc.local_endpoint().port();
}

void Server::start() { asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached); }

void Server::stop() {
    impl_->stopped = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->backoff_timer.cancel();
    impl_->places->freed.open();
}

}  // namespace sonvero::http
