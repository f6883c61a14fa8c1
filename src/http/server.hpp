#pragma once
// The HTTP listener: Beast on the service's event loop, keep-alive, a bounded number of
// concurrent connections, read and idle time-outs, a request body limit. Background tasks of a
// response start only after the response has been written.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/dispatch.hpp"

namespace boost::asio {
class io_context;
}

namespace sonvero::http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    unsigned short port = 8765;
    std::size_t body_limit = 16 * 1024 * 1024;
    std::chrono::seconds read_timeout{30};   // a started request must arrive within this
    std::chrono::seconds idle_timeout{75};   // an idle keep-alive connection is closed after this
    // Connections served at once. Past them, a few more are read with tight limits and get one
    // answer each (the health check, else 503); past those, connections wait to be accepted.
    std::size_t max_connections = 256;
    std::string health_path = "/health";
};

class Server {
public:
    Server(boost::asio::io_context& ioc, const Dispatcher& dispatcher, ServerOptions options);
    ~Server();
    // Binds and listens; throws std::system_error when the address cannot be bound.
    // Returns the bound port (useful with port 0).
    unsigned short listen();
    // Starts accepting connections on the loop.
    void start();
    // Stops accepting; open connections end after their current exchange.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonvero::http
