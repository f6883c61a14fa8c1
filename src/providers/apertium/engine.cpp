#include "providers/apertium/engine.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "util/context_slot.hpp"
#include "util/loop_gate.hpp"
#include "util/process.hpp"

namespace sonvero::apertium {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Segments sent to the engine in one go; later ones wait for the next batch.
constexpr std::size_t MAX_BATCH = 128;

// The end of one segment: the blank keeps the engine from mangling the last word.
const std::string SEGMENT_END = std::string(" ") + '\0';

std::string trim(std::string s) {
    const auto not_blank = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_blank));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_blank).base(), s.end());
    return s;
}

// The last lines of an engine's standard error, where its reason is.
std::string last_lines(const std::string& text, int lines) {
    std::string t = trim(text);
    std::size_t pos = t.size();
    for (int i = 0; i < lines && pos != std::string::npos && pos > 0; ++i) pos = t.rfind('\n', pos - 1);
    return pos == std::string::npos ? t : t.substr(pos + 1);
}

}  // namespace

struct Pipeline::Request {
    std::string input;
    std::string output;
    std::exception_ptr error;
    LoopGate answered;  // opened once, with the output or the error
    AbortToken::Registration registration;
    bool done() const { return answered.is_open(); }
};

Pipeline::Pipeline(asio::any_io_executor ex, LanguagePair pair) : ex_(std::move(ex)), pair_(std::move(pair)) {}

Pipeline::~Pipeline() {
    if (engine_) engine_->kill();
}

int Pipeline::engine_pid() const { return engine_ && !engine_->killed() ? engine_->pid() : -1; }

void Pipeline::finish(const RequestPtr& request, std::exception_ptr error) {
    if (request->done()) return;
    request->error = std::move(error);
    request->answered.open();
}

void Pipeline::kill_engine() {
    if (engine_) engine_->kill();
    pending_output_.clear();
}

void Pipeline::on_abort(const RequestPtr& request) {
    if (request->done()) return;
    finish(request, std::make_exception_ptr(OperationAborted()));
    auto queued = std::find(queue_.begin(), queue_.end(), request);
    if (queued != queue_.end()) {
        queue_.erase(queued);
        return;
    }
    // Its answer is somewhere in the engine's stream: the only way to stop that is to stop it.
    if (std::find(in_engine_.begin(), in_engine_.end(), request) != in_engine_.end()) kill_engine();
}

void Pipeline::shutdown() {
    closed_ = true;
    kill_engine();
    for (const RequestPtr& r : queue_) finish(r, std::make_exception_ptr(OperationAborted()));
    for (const RequestPtr& r : in_engine_) finish(r, std::make_exception_ptr(OperationAborted()));
    queue_.clear();
}

asio::awaitable<void> Pipeline::send(std::string bytes) {
    try {
        co_await engine_->write(std::move(bytes));
    } catch (const std::exception&) {
        // The engine has died: the reader sees its output end and the batch is retried.
    }
}

asio::awaitable<void> Pipeline::ensure_started(const AbortToken& abort) {
    if (engine_ && !engine_->killed()) co_return;
    if (command_.empty()) {
        std::vector<std::string> args;
        args.push_back("apertium-wblank-mode");
        args.push_back("-z");
        args.push_back(pair_.mode.string());
        ProcessResult mode = co_await run_process(std::move(args), abort);
        std::string command = trim(mode.stdout_text);
        if (mode.exit_code != 0 || command.empty())
            throw std::runtime_error("Cannot read the offline translation mode " + pair_.mode.string() + ": " +
                                     last_lines(mode.stderr_text, 3));
        command_ = std::move(command);
    }
    std::vector<std::string> args;
    args.push_back("bash");
    args.push_back("-c");
    args.push_back(command_);
    args.push_back("apertium-" + pair_.name());
    args.push_back("-g");  // unknown words marked, so that the marks can be dropped reliably
    args.push_back("");
    engine_ = std::make_unique<InteractiveProcess>(ex_, args, /*own_process_group=*/true);
    ++starts_;
    pending_output_.clear();
    // Every program loads its data before the first answer comes through: an empty segment
    // waits for that, so a broken installation shows here and not in the first segment.
    co_await send(SEGMENT_END);
    for (;;) {
        const std::size_t nul = pending_output_.find('\0');
        if (nul != std::string::npos) {
            pending_output_.erase(0, nul + 1);
            co_return;
        }
        std::string chunk = co_await engine_->read_some();
        if (chunk.empty()) {
            kill_engine();
            abort.throw_if_tripped();
            throw std::runtime_error("The offline translation engine " + pair_.name() +
                                     " stopped at start: " + last_lines(engine_->stderr_tail(), 3));
        }
        pending_output_ += chunk;
    }
}

asio::awaitable<void> Pipeline::start(AbortToken abort) {
    abort.throw_if_tripped();
    if (closed_) throw OperationAborted();
    auto self = shared_from_this();
    // An abort while loading kills the engine, which ends the wait.
    auto registration = abort.on_trip([ex = ex_, weak = std::weak_ptr<Pipeline>(self)] {
        asio::post(ex, [weak] {
            if (auto p = weak.lock(); p && p->in_engine_.empty()) p->kill_engine();
        });
    });
    // Requests in flight already started it; a start of our own would race with them.
    if (driving_) co_return;
    driving_ = true;
    try {
        co_await ensure_started(abort);
    } catch (...) {
        driving_ = false;
        throw;
    }
    driving_ = false;
    if (!queue_.empty()) {
        driving_ = true;
        asio::co_spawn(ex_, drive(self), asio::detached);
    }
}

asio::awaitable<bool> Pipeline::run_batch(const std::vector<RequestPtr>& batch) {
    in_engine_ = batch;
    bool answered_all = false;
    try {
        co_await ensure_started(AbortToken());
        std::string bytes;
        for (const RequestPtr& r : batch) bytes += r->input;
        auto read_answers = [this, &batch, &answered_all]() -> asio::awaitable<void> {
            std::size_t next = 0;
            while (next < batch.size()) {
                const std::size_t nul = pending_output_.find('\0');
                if (nul != std::string::npos) {
                    const RequestPtr& r = batch[next++];
                    if (!r->done()) {
                        r->output = pending_output_.substr(0, nul);
                        finish(r, nullptr);
                    }
                    pending_output_.erase(0, nul + 1);
                    continue;
                }
                std::string chunk = co_await engine_->read_some();
                if (chunk.empty()) {
                    // Also ends a write still waiting for room in the dead engine's input.
                    kill_engine();
                    co_return;
                }
                pending_output_ += chunk;
            }
            answered_all = true;
        };
        co_await (send(std::move(bytes)) && read_answers());
    } catch (const std::exception& e) {
        last_words_ = e.what();
        answered_all = false;
    }
    in_engine_.clear();
    co_return answered_all;
}

asio::awaitable<void> Pipeline::drive(std::shared_ptr<Pipeline> self) {
    try {
        while (!self->queue_.empty() && !self->closed_) {
            std::vector<RequestPtr> batch;
            while (!self->queue_.empty() && batch.size() < MAX_BATCH) {
                RequestPtr r = std::move(self->queue_.front());
                self->queue_.pop_front();
                if (!r->done()) batch.push_back(std::move(r));
            }
            if (batch.empty() || co_await self->run_batch(batch)) continue;
            // The engine died under the batch: each unanswered segment goes again alone, so
            // one bad segment costs only its own translation.
            self->kill_engine();
            for (const RequestPtr& r : batch) {
                if (r->done() || self->closed_) continue;
                std::vector<RequestPtr> alone;
                alone.push_back(r);
                self->last_words_.clear();
                if (co_await self->run_batch(alone)) continue;
                self->kill_engine();
                std::string words = self->last_words_;
                if (words.empty() && self->engine_) words = last_lines(self->engine_->stderr_tail(), 3);
                if (words.empty()) words = "the engine stopped";
                self->finish(r, std::make_exception_ptr(
                                    std::runtime_error("Offline translation failed for this segment: " + words)));
            }
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        self->kill_engine();
        for (const RequestPtr& r : self->in_engine_) self->finish(r, failure);
        for (const RequestPtr& r : self->queue_) self->finish(r, failure);
        self->queue_.clear();
        self->in_engine_.clear();
    }
    self->driving_ = false;
}

asio::awaitable<std::string> Pipeline::translate(std::string text, AbortToken abort) {
    abort.throw_if_tripped();
    if (closed_) throw OperationAborted();
    auto self = shared_from_this();
    auto request = std::make_shared<Request>();
    request->input = escape_segment(text) + SEGMENT_END;
    request->registration = abort.on_trip(
        [ex = ex_, weak_request = std::weak_ptr<Request>(request), weak_self = std::weak_ptr<Pipeline>(self)] {
            asio::post(ex, [weak_request, weak_self] {
                auto r = weak_request.lock();
                auto p = weak_self.lock();
                if (r && p) p->on_abort(r);
            });
        });
    queue_.push_back(request);
    if (!driving_) {
        driving_ = true;
        asio::co_spawn(ex_, drive(self), asio::detached);
    }
    co_await request->answered.wait();
    request->registration.reset();
    if (request->error) std::rethrow_exception(request->error);
    co_return unescape_translation(request->output);
}

// ---- Engines ----

Engines::Engines(std::filesystem::path modes_dir) : modes_dir_(std::move(modes_dir)) {}

Engines::~Engines() { shutdown(); }

std::shared_ptr<Pipeline> Engines::pipeline(const asio::any_io_executor& ex, const std::string& source,
                                            const std::string& target) {
    if (closed_) throw OperationAborted();
    const std::string request = source + "\n" + target;
    if (auto known = by_request_.find(request); known != by_request_.end()) return known->second;
    std::optional<LanguagePair> pair = find_pair(modes_dir_, source, target);
    if (!pair) throw std::runtime_error(unavailable_pair_message(source, target, installed_pairs(modes_dir_)));
    std::shared_ptr<Pipeline>& slot = pipelines_[pair->name()];
    if (!slot) slot = std::make_shared<Pipeline>(ex, std::move(*pair));
    by_request_[request] = slot;
    return slot;
}

void Engines::shutdown() {
    closed_ = true;
    for (auto& [name, pipeline] : pipelines_) pipeline->shutdown();
    pipelines_.clear();
    by_request_.clear();
}

std::shared_ptr<Engines> service_engines() {
    auto* engines = ContextSlot<std::shared_ptr<Engines>>::find();
    return engines ? *engines : nullptr;
}

}  // namespace sonvero::apertium
