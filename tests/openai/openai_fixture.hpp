#pragma once
// A fake OpenAI API on loopback that the clients under test reach through OPENAI_BASE_URL.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host/service_context.hpp"
#include "support/env_guard.hpp"
#include "support/fake_openai.hpp"
#include "support/run_async.hpp"

namespace sonvero::test {

inline const std::string TEST_API_KEY = "sk-test-5ecret-k3y";

class OpenAITest : public ::testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_on(io, std::move(task));
    }

    // The text of the error the task fails with ("no error" when it succeeds).
    template <class T>
    std::string error_of(boost::asio::awaitable<T> task) {
        try {
            run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    ServiceContext context;  // the worker pool the requests run on
    FakeOpenAI api;
    EnvGuard env{{"OPENAI_BASE_URL", api.base_url()}};
    boost::asio::io_context io;
};

}  // namespace sonvero::test
