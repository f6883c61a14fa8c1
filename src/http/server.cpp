#include "http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/log.hpp"

namespace sonvero::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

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

    asio::awaitable<void> write_json_error(beast::tcp_stream& stream, int status, const char* detail) {
        Response r = Response::detail(status, detail);
        auto msg = to_message(std::move(r), 11, false);
        beast::error_code ec;
        stream.expires_after(options.read_timeout);
        co_await bhttp::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.body_limit(options.body_limit);
            parser.header_limit(64 * 1024);
            // The idle time-out covers the wait for the next request on a kept-alive connection.
            stream.expires_after(buffer.size() == 0 ? options.idle_timeout : options.read_timeout);
            co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::body_limit) {
                co_await write_json_error(stream, 413, "Request body too large");
                break;
            }
            if (ec) break;
            {
                auto& head = parser.get();
                auto expect = head[bhttp::field::expect];
                if (beast::iequals(expect, "100-continue")) {
                    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
                    co_await bhttp::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) break;
                }
            }
            stream.expires_after(options.read_timeout);
            co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec == bhttp::error::body_limit) {
                co_await write_json_error(stream, 413, "Request body too large");
                break;
            }
            if (ec) {
                if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                    ec != beast::error::timeout && ec != asio::error::eof)
                    co_await write_json_error(stream, 400, "Malformed request");
                break;
            }
            stream.expires_never();
            auto msg = parser.release();
            unsigned version = msg.version();
            bool keep_alive = msg.keep_alive() && !stopped;
            Request req = to_request(std::move(msg));
            Response res = co_await dispatcher.handle(req);
            auto tasks = std::move(res.background);
            auto out = to_message(std::move(res), version, keep_alive);
            stream.expires_after(options.read_timeout);
            co_await bhttp::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
            // Background work starts once the answer is on its way, whether or not the client read it.
            spawn_background(ioc, std::move(tasks));
            if (ec || !keep_alive) break;
        }
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
                // Out of descriptors and similar: keep serving the connections we have.
                get_logger("sonvero.http")->warn("Accept failed: {}", ec.message());
                continue;
            }
            asio::co_spawn(ioc, connection(std::move(socket)), asio::detached);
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
}

}  // namespace sonvero::http
