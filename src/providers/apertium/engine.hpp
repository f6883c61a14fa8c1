#pragma once
// The offline translation engine: one long-lived pipeline of the engine's programs per language
// pair, in null-flush mode (each segment ends in a NUL and its translation comes back ending in
// one). Starting a pipeline loads the pair's data (about half a second); afterwards a segment
// takes a few milliseconds. Segments queued while a batch is in the engine go in together as
// the next batch; their answers come back in order. Every segment is followed by a numbered
// sentinel segment, and no answer is handed out before its sentinel's has come back right after
// it: an engine that split or merged a segment is restarted, never believed. One driver
// coroutine per pipeline starts the engine and runs the batches. Loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/awaitable.hpp>

#include "providers/apertium/text.hpp"
#include "util/abort_token.hpp"

namespace sonvero {

class InteractiveProcess;

namespace apertium {

class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    Pipeline(boost::asio::any_io_executor ex, LanguagePair pair);
    ~Pipeline();

    // Starts the engine if it is not running (and waits until it has loaded its data). A start
    // that fails is tried once more; when that fails too, every request waiting for the
    // pipeline fails with the reason.
    boost::asio::awaitable<void> start(AbortToken abort);

    // The translation of one segment. When the engine dies under a batch, stays silent for the
    // answer time-out or loses the batch's framing, it is restarted and each unanswered segment
    // is tried again alone; a segment that fails alone fails with "Offline translation failed
    // for this segment: {reason}". When `abort` trips, OperationAborted is thrown (the engine
    // is killed when the segment is in it, and restarted by the next request).
    boost::asio::awaitable<std::string> translate(std::string text, AbortToken abort);

    // How long the engine may stay silent while an answer is due (starting included) before
    // it is killed.
    void set_answer_timeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }

    // Kills and reaps the engine; every waiting request ends with OperationAborted, later
    // ones too.
    void shutdown();

    const LanguagePair& pair() const { return pair_; }
    // How many times the engine was started; its process id (-1 when not running).
    int starts() const { return starts_; }
    int engine_pid() const;

    struct Request;

private:
    using RequestPtr = std::shared_ptr<Request>;

    // Queues a request and makes sure the driver runs.
    void enqueue(RequestPtr request, const AbortToken& abort);
    static boost::asio::awaitable<void> drive(std::shared_ptr<Pipeline> self);
    boost::asio::awaitable<void> ensure_started();
    // Starts the engine unless it runs, trying twice; the failure, or null when it runs.
    boost::asio::awaitable<std::exception_ptr> start_engine();
    // Sends the batch and reads its answers; false (nothing handed out) unless every answer
    // came back in its place.
    boost::asio::awaitable<bool> run_batch(const std::vector<RequestPtr>& batch);
    boost::asio::awaitable<void> send(std::string bytes);
    // The engine's next output; empty when it has ended or stayed silent past the time-out.
    boost::asio::awaitable<std::string> read_output();
    // The next answer (up to its NUL) into `answer`; false when the output ended first.
    boost::asio::awaitable<bool> read_answer(std::string& answer);
    std::string next_sentinel();
    bool has_live_requests() const;
    void kill_engine();
    void on_abort(const RequestPtr& request);
    void finish(const RequestPtr& request, std::exception_ptr error);

    boost::asio::any_io_executor ex_;
    LanguagePair pair_;
    std::string command_;  // the shell pipeline, read from the mode once
    std::unique_ptr<InteractiveProcess> engine_;
    std::string pending_output_;  // bytes read past the last answer
    std::string last_words_;      // why the last batch failed, when the engine did not say
    std::deque<RequestPtr> queue_;
    std::vector<RequestPtr> in_engine_;
    boost::asio::steady_timer watchdog_;
    bool driving_ = false;
    bool starting_ = false;
    bool closed_ = false;
    int starts_ = 0;
    std::uint64_t sentinels_ = 0;
    std::chrono::milliseconds answer_timeout_{30000};
    std::uint64_t watch_ = 0;  // which read the watchdog is timing
    bool timed_out_ = false;
};

// One pipeline per pair, created on first use and kept until shutdown() or destruction.
class Engines {
public:
    explicit Engines(std::filesystem::path modes_dir = DEFAULT_MODES_DIR);
    ~Engines();
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    // The pipeline from source to target, not yet started. A pair that is not installed fails
    // with unavailable_pair_message(); after shutdown() with OperationAborted.
    std::shared_ptr<Pipeline> pipeline(const boost::asio::any_io_executor& ex, const std::string& source,
                                       const std::string& target);
    void shutdown();
    // For pipelines created from now on (Pipeline::set_answer_timeout).
    void set_answer_timeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }
    const std::filesystem::path& modes_dir() const { return modes_dir_; }

private:
    std::filesystem::path modes_dir_;
    std::map<std::string, std::shared_ptr<Pipeline>> pipelines_;  // by mode
    std::map<std::string, std::shared_ptr<Pipeline>> by_request_;  // by the codes asked for
    std::chrono::milliseconds answer_timeout_{30000};
    bool closed_ = false;
};

// The service's engines, owned by the service context and shared by every job while it
// lives; null without a context (tools), where each provider runs engines of its own.
std::shared_ptr<Engines> service_engines();

}  // namespace apertium
}  // namespace sonvero
