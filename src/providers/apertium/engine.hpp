#pragma once
// The offline translation engine: one long-lived pipeline of the engine's programs per language
// pair, in null-flush mode (each segment ends in a NUL and its translation comes back ending in
// one). Starting a pipeline loads the pair's data (about half a second); afterwards a segment
// takes a few milliseconds. Segments queued while a batch is in the engine go in together as
// the next batch; their answers come back in order. Loop thread only.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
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

    // Starts the engine if it is not running (and waits until it has loaded its data).
    boost::asio::awaitable<void> start(AbortToken abort);

    // The translation of one segment. When the engine dies under a batch it is restarted and
    // each unanswered segment is tried again alone; a segment that kills it alone fails with
    // "Offline translation failed for this segment: {engine's last words}". When `abort` trips,
    // the engine is killed (and restarted by the next request) and OperationAborted is thrown.
    boost::asio::awaitable<std::string> translate(std::string text, AbortToken abort);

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

    static boost::asio::awaitable<void> drive(std::shared_ptr<Pipeline> self);
    boost::asio::awaitable<void> ensure_started(const AbortToken& abort);
    // Sends the batch and reads its answers; false when the engine died before answering all.
    boost::asio::awaitable<bool> run_batch(const std::vector<RequestPtr>& batch);
    boost::asio::awaitable<void> send(std::string bytes);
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
    bool driving_ = false;
    bool closed_ = false;
    int starts_ = 0;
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
    const std::filesystem::path& modes_dir() const { return modes_dir_; }

private:
    std::filesystem::path modes_dir_;
    std::map<std::string, std::shared_ptr<Pipeline>> pipelines_;  // by mode
    std::map<std::string, std::shared_ptr<Pipeline>> by_request_;  // by the codes asked for
    bool closed_ = false;
};

// The service's engines, owned by the service context and shared by every job while it
// lives; null without a context (tools), where each provider runs engines of its own.
std::shared_ptr<Engines> service_engines();

}  // namespace apertium
}  // namespace sonvero
