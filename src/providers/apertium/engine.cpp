#include "providers/apertium/engine.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
// The last lines of a program's error output, joined into the one line an error message has.
std::string last_lines(const std::string& text, int lines) {
    std::string t = trim(text);
    std::size_t pos = t.size();
    for (int i = 0; i < lines && pos != std::string::npos && pos > 0; ++i) pos = t.rfind('\n', pos - 1);
    std::string tail = pos == std::string::npos ? t : t.substr(pos + 1);
    std::string out;
    std::size_t start = 0;
    while (start <= tail.size()) {
        std::size_t end = tail.find('\n', start);
        if (end == std::string::npos) end = tail.size();
        std::string line = trim(tail.substr(start, end - start));
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
        start = end + 1;
    }
    return out;
}

}  // namespace

struct Pipeline::Request {
    std::string input;  // the escaped segment with its end; empty for a start
    std::string output;
    std::exception_ptr error;
    LoopGate answered;  // opened once, with the output or the error
    AbortToken::Registration registration;
    bool done() const { return answered.is_open(); }
};

Pipeline::Pipeline(asio::any_io_executor ex, LanguagePair pair)
    : ex_(std::move(ex)), pair_(std::move(pair)), watchdog_(ex_) {}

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

bool Pipeline::has_live_requests() const {
    const auto live = [](const RequestPtr& r) { return !r->done(); };
    return std::any_of(queue_.begin(), queue_.end(), live) || std::any_of(in_engine_.begin(), in_engine_.end(), live);
}

void Pipeline::on_abort(const RequestPtr& request) {
    if (request->done()) return;
    finish(request, std::make_exception_ptr(OperationAborted()));
    auto queued = std::find(queue_.begin(), queue_.end(), request);
    if (queued != queue_.end()) queue_.erase(queued);
    // Its answer is somewhere in the engine's stream: the only way to stop that is to stop it.
    // A start nobody else waits for is not worth finishing either.
    const bool in_engine = std::find(in_engine_.begin(), in_engine_.end(), request) != in_engine_.end();
    if (starting_ ? !has_live_requests() : in_engine)
        kill_engine();
}

void Pipeline::shutdown() {
    closed_ = true;
    kill_engine();
    for (const RequestPtr& r : queue_) finish(r, std::make_exception_ptr(OperationAborted()));
    for (const RequestPtr& r : in_engine_) finish(r, std::make_exception_ptr(OperationAborted()));
    queue_.clear();
}

std::string Pipeline::next_sentinel() {
    // Digits pass every pair unchanged; ten of them are unlikely to occur in a segment, and one
    // that does only costs a retry.
    std::string n = std::to_string(++sentinels_ % 1000000000);
    return "7" + std::string(9 - n.size(), '0') + n;
}

asio::awaitable<void> Pipeline::send(std::string bytes) {
    try {
        co_await engine_->write(std::move(bytes));
    } catch (const std::exception&) {
        // The engine has died: the reader sees its output end and the batch is retried.
    }
}

asio::awaitable<std::string> Pipeline::read_output() {
    const std::uint64_t watch = ++watch_;
    watchdog_.expires_after(answer_timeout_);
    watchdog_.async_wait([weak = weak_from_this(), watch](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->watch_ != watch) return;
        self->timed_out_ = true;
        self->kill_engine();
    });
    std::string chunk = co_await engine_->read_some();
    ++watch_;
    watchdog_.cancel();
    co_return chunk;
}

asio::awaitable<bool> Pipeline::read_answer(std::string& answer) {
    for (;;) {
        const std::size_t nul = pending_output_.find('\0');
        if (nul != std::string::npos) {
            answer = pending_output_.substr(0, nul);
            pending_output_.erase(0, nul + 1);
            co_return true;
        }
        std::string chunk = co_await read_output();
        if (chunk.empty()) {
            // Also ends a write still waiting for room in the dead engine's input.
            kill_engine();
            co_return false;
        }
        pending_output_ += chunk;
    }
}

asio::awaitable<void> Pipeline::ensure_started() {
    if (engine_ && !engine_->killed()) co_return;
    if (command_.empty()) {
        std::vector<std::string> args;
        args.push_back("apertium-wblank-mode");
        args.push_back("-z");
        args.push_back(pair_.mode.string());
        ProcessResult mode = co_await run_process(std::move(args), AbortToken());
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
    timed_out_ = false;
    // Every program loads its data before the first answer comes through, so a broken
    // installation shows here and not in the first segment. Whatever comes before the
    // sentinel's answer is noise of the start (some pairs answer an extra blank).
    const std::string sentinel = next_sentinel();
    co_await send(sentinel + SEGMENT_END);
    std::string answer;
    for (;;) {
        const bool answered = co_await read_answer(answer);
        if (!answered) break;
        if (trim(answer) == sentinel) co_return;
    }
    const std::string why = timed_out_ ? "no answer within " + std::to_string(answer_timeout_.count()) + " ms"
                                       : last_lines(engine_->stderr_tail(), 3);
    kill_engine();
    throw std::runtime_error("The offline translation engine " + pair_.name() + " stopped at start: " + why);
}

asio::awaitable<bool> Pipeline::run_batch(const std::vector<RequestPtr>& batch) {
    in_engine_ = batch;
    bool framed = false;
    try {
        // A sentinel after every segment: an answer counts only when the sentinel's own comes
        // right after it, so a segment that split or lost its end shows at once and where.
        std::vector<std::string> sentinels;
        std::string bytes;
        for (const RequestPtr& r : batch) {
            sentinels.push_back(next_sentinel());
            bytes += r->input + sentinels.back() + SEGMENT_END;
        }
        auto read_answers = [this, &batch, &sentinels, &framed]() -> asio::awaitable<void> {
            std::string answer, sentinel;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                bool ok = co_await read_answer(answer);
                if (!ok) co_return;  // the engine ended
                ok = answer.find(sentinels[i]) == std::string::npos;
                if (ok) {
                    ok = co_await read_answer(sentinel);
                    if (!ok) co_return;
                    ok = trim(sentinel) == sentinels[i];
                }
                if (!ok) {
                    last_words_ = "the engine's answers did not match the segments";
                    kill_engine();
                    co_return;
                }
                if (!batch[i]->done()) {
                    batch[i]->output = std::move(answer);
                    finish(batch[i], nullptr);
                }
            }
            framed = true;
        };
        timed_out_ = false;
        co_await (send(std::move(bytes)) && read_answers());
        if (timed_out_) last_words_ = "no answer within " + std::to_string(answer_timeout_.count()) + " ms";
    } catch (const std::exception& e) {
        last_words_ = e.what();
        framed = false;
    }
    in_engine_.clear();
    co_return framed;
}

asio::awaitable<std::exception_ptr> Pipeline::start_engine() {
    std::exception_ptr failure;
    // A start that fails is tried once more: the first may have been killed for an abort.
    for (int attempt = 0; attempt < 2 && has_live_requests() && !closed_; ++attempt) {
        if (engine_ && !engine_->killed()) co_return nullptr;
        starting_ = true;
        try {
            co_await ensure_started();
            failure = nullptr;
        } catch (...) {
            failure = std::current_exception();
        }
        starting_ = false;
        if (!failure) break;
    }
    if (!failure && (!engine_ || engine_->killed())) failure = std::make_exception_ptr(OperationAborted());
    co_return failure;
}

asio::awaitable<void> Pipeline::drive(std::shared_ptr<Pipeline> self) {
    std::exception_ptr failure;
    try {
        while (!self->closed_) {
            while (!self->queue_.empty() && self->queue_.front()->done()) self->queue_.pop_front();
            if (self->queue_.empty()) break;
            if (std::exception_ptr start_failure = co_await self->start_engine()) {
                for (const RequestPtr& r : self->queue_) self->finish(r, start_failure);
                self->queue_.clear();
                continue;
            }
            std::vector<RequestPtr> batch;
            while (!self->queue_.empty() && batch.size() < MAX_BATCH) {
                RequestPtr r = std::move(self->queue_.front());
                self->queue_.pop_front();
                if (r->done()) continue;
                // A start is answered by the running engine.
                if (r->input.empty())
                    self->finish(r, nullptr);
                else
                    batch.push_back(std::move(r));
            }
            if (batch.empty() || co_await self->run_batch(batch)) continue;
            // The batch failed: each unanswered segment goes again alone, so one bad segment
            // costs only its own translation and no answer lands on another segment.
            self->kill_engine();
            for (const RequestPtr& r : batch) {
                if (r->done() || self->closed_) continue;
                // The segments still to go count as waiting for the start.
                self->in_engine_.assign(std::find(batch.begin(), batch.end(), r), batch.end());
                std::exception_ptr start_failure = co_await self->start_engine();
                self->in_engine_.clear();
                if (start_failure) {
                    for (const RequestPtr& rest : batch) self->finish(rest, start_failure);
                    break;
                }
                if (r->done()) continue;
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
        failure = std::current_exception();
    }
    if (failure) {
        self->kill_engine();
        for (const RequestPtr& r : self->in_engine_) self->finish(r, failure);
        for (const RequestPtr& r : self->queue_) self->finish(r, failure);
        self->queue_.clear();
        self->in_engine_.clear();
    }
    self->starting_ = false;
    self->driving_ = false;
}

void Pipeline::enqueue(RequestPtr request, const AbortToken& abort) {
    request->registration = abort.on_trip(
        [ex = ex_, weak_request = std::weak_ptr<Request>(request), weak_self = weak_from_this()] {
            asio::post(ex, [weak_request, weak_self] {
                auto r = weak_request.lock();
                auto p = weak_self.lock();
                if (r && p) p->on_abort(r);
            });
        });
    queue_.push_back(std::move(request));
    if (!driving_) {
        driving_ = true;
        asio::co_spawn(ex_, drive(shared_from_this()), asio::detached);
    }
}

asio::awaitable<void> Pipeline::start(AbortToken abort) {
    abort.throw_if_tripped();
    if (closed_) throw OperationAborted();
    auto self = shared_from_this();
    if (engine_ && !engine_->killed() && !starting_) co_return;
    auto request = std::make_shared<Request>();
    enqueue(request, abort);
    co_await request->answered.wait();
    request->registration.reset();
    if (request->error) std::rethrow_exception(request->error);
}

asio::awaitable<std::string> Pipeline::translate(std::string text, AbortToken abort) {
    abort.throw_if_tripped();
    if (closed_) throw OperationAborted();
    auto self = shared_from_this();
    std::string input = escape_segment(text);
    // Nothing to translate: an empty segment is not worth the engine (and some pairs answer
    // one with two ends).
    if (input.find_first_not_of(' ') == std::string::npos) co_return std::string();
    auto request = std::make_shared<Request>();
    request->input = std::move(input) + SEGMENT_END;
    enqueue(request, abort);
    co_await request->answered.wait();
    request->registration.reset();
    if (request->error) std::rethrow_exception(request->error);
    std::string translation = unescape_translation(request->output);
    if (text.find('^') != std::string::npos) translation = restore_carets(std::move(translation));
    co_return translation;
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
    if (!slot) {
        slot = std::make_shared<Pipeline>(ex, std::move(*pair));
        slot->set_answer_timeout(answer_timeout_);
    }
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
