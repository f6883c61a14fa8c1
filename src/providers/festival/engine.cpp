/*
 * Makes speech clips by driving a festival process through its pipes with Scheme commands. Each
 * Voice has one engine process and a queue: synthesize() queues a request and waits on its gate,
 * while a single drive() coroutine takes requests in order, starts the engine when needed and
 * answers them through finish(). Every exchange ends with a numbered mark that tells where the
 * reply stops. Voice has no lock, so its state belongs to its executor, and aborts are posted
 * there. Engines keeps one Voice per voice name and shuts them all down together.
 */
#include "providers/festival/engine.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "util/context_slot.hpp"
#include "util/loop_gate.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace sonvero::festival {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The name is also spliced into the engine's (voice_NAME) command and keys the map in Engines; the
// path is relative to the root passed to installed_voice().
constexpr std::array<VoiceInfo, 1> KNOWN_VOICES{{
    {"ca", "upc_ca_ona_hts", "female", "voices/catalan/upc_ca_ona_hts/festvox/upc_ca_ona_hts.scm"},
}};

// A name with a slash is tested as a path and PATH is not searched. Empty PATH entries are
// skipped, and an unset PATH counts as /usr/bin:/bin.
bool program_on_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty() && ::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

// "ca-ES" and "CA_valencia" both give "ca"; a code without a separator is kept whole.
std::string primary_language(std::string_view code) {
    std::string out(code.substr(0, code.find_first_of("-_")));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ISO-8859-15 for a code point, 0 when it has none. It differs from Latin-1 in eight places.
unsigned char latin9(char32_t c) {
    switch (c) {
        case U'€': return 0xA4;
        case U'Š': return 0xA6;
        case U'š': return 0xA8;
        case U'Ž': return 0xB4;
        case U'ž': return 0xB8;
        case U'Œ': return 0xBC;
        case U'œ': return 0xBD;
        case U'Ÿ': return 0xBE;
        // These Latin-1 characters lost their byte to the eight above: passed through, a currency
        // sign (0xA4) would be read as a euro sign.
        case 0xA4: case 0xA6: case 0xA8: case 0xB4: case 0xB8: case 0xBC: case 0xBD: case 0xBE: return 0;
        default: return c < 0x100 ? static_cast<unsigned char>(c) : 0;
    }
}

// The plain form of punctuation translations are full of (Catalan's apostrophe above all).
std::string_view plain_form(char32_t c) {
    switch (c) {
        case U'\u2018': case U'\u2019': case U'\u201A': case U'\u2032': return "'";
        case U'\u201C': case U'\u201D': case U'\u201E': case U'\u2033': return "\"";
        case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014': case U'\u2212': return "-";
        case U'\u2026': return "...";
        default: return {};
    }
}

// Without the backslashes a quote in the text would end the literal and the rest would be read as
// Scheme. Other bytes, control characters included, pass unchanged, so callers must deal with
// those first.
std::string scheme_string(std::string_view bytes) {
    std::string out = "\"";
    for (char c : bytes) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

std::string trim(std::string s) {
    // Taking unsigned char matters: std::isspace is undefined for the negative values that bytes
    // above 0x7F have where char is signed.
    const auto not_blank = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_blank));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_blank).base(), s.end());
    return s;
}

// The engine's last words on one line.
std::string one_line(std::string text) {
    text = trim(std::move(text));
    // The end is kept because the latest output is there; the cut may fall inside a word.
    if (text.size() > 400) text = text.substr(text.size() - 400);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

std::vector<VoiceInfo> known_voices() { return {KNOWN_VOICES.begin(), KNOWN_VOICES.end()}; }

// Only the primary subtag is compared, so "ca-ES" finds the "ca" voice. The error_code overload
// makes an unreadable path count as not installed instead of throwing.
std::optional<VoiceInfo> installed_voice(std::string_view language, const fs::path& root) {
    const std::string wanted = primary_language(language);
    for (const VoiceInfo& v : KNOWN_VOICES) {
        std::error_code ec;
        if (v.language == wanted && fs::is_regular_file(root / v.scheme_file, ec)) {
            if (!program_on_path("festival")) return std::nullopt;
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> installed_languages(const fs::path& root) {
    std::vector<std::string> out;
    for (const VoiceInfo& v : KNOWN_VOICES)
        if (installed_voice(v.language, root) &&
            std::find(out.begin(), out.end(), v.language) == out.end())
            out.emplace_back(v.language);
    return out;
}

// Converts to the single-byte ISO-8859-15 and quotes the result. Each character is tried as a
// Latin-9 byte, then as plain punctuation, and becomes a space if neither fits: "l’àvia" gets an
// ASCII apostrophe and the byte 0xE0, and an emoji leaves a gap, so its neighbours do not run
// together.
std::string string_literal(std::string_view utf8) {
    std::string bytes;
    bytes.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::uint32_t code = 0;
        const std::size_t n = decode_utf8(utf8, i, code);
        const auto c = static_cast<char32_t>(code);
        if (n == 0) throw std::invalid_argument("The text is not valid UTF-8");
        i += n;
        // Newlines and NUL end here as spaces. The range 0x7F..0x9F must be caught before
        // latin9(), which would pass it through as bytes.
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            bytes += ' ';
        } else if (const unsigned char b = latin9(c)) {
            bytes += static_cast<char>(b);
        } else if (const std::string_view plain = plain_form(c); !plain.empty()) {
            bytes += plain;
        } else {
            bytes += ' ';
        }
    }
    return scheme_string(bytes);
}

// ---- Voice ----

struct Voice::Request {
    std::string text;  // the string literal
    Prosody prosody;
    fs::path wav;
    // Set before the gate opens and read after it; null means the clip was made.
    std::exception_ptr error;
    LoopGate answered;
    AbortToken::Registration registration;
    bool done() const { return answered.is_open(); }
};

Voice::Voice(asio::any_io_executor ex, VoiceInfo info, std::string program)
    : ex_(std::move(ex)), info_(info), program_(std::move(program)), watchdog_(ex_) {}

// A running drive() holds a shared_ptr to the Voice, so this cannot run underneath it.
Voice::~Voice() {
    if (engine_) engine_->kill();
}

int Voice::engine_pid() const { return engine_ && !engine_->killed() ? engine_->pid() : -1; }

// engine_ is killed but not reset: drive() asks it killed(), and engine_words() can still read its
// error output. Leftover output is dropped so that it does not mix with the next engine's.
void Voice::kill_engine() {
    if (engine_) engine_->kill();
    pending_output_.clear();
}

std::string Voice::engine_words() const {
    // The flag is cleared by the next exchange(), so the reason must be asked for before that.
    if (timed_out_) return "no answer within " + std::to_string(answer_timeout_.count()) + " ms";
    std::string words = engine_ ? one_line(engine_->stderr_tail()) : std::string();
    return words.empty() ? "the engine stopped" : words;
}

// The first answer wins: when an abort has already answered a request, a later result or failure
// is ignored. The error must be stored before the gate opens, as the waiter reads it next.
void Voice::finish(const RequestPtr& request, std::exception_ptr error) {
    if (request->done()) return;
    request->error = std::move(error);
    request->answered.open();
}

void Voice::on_abort(const RequestPtr& request) {
    if (request->done()) return;
    // Answered before the engine is killed, so that drive() sees the request as done and does not
    // try it again on a fresh engine.
    finish(request, std::make_exception_ptr(OperationAborted()));
    auto queued = std::find(queue_.begin(), queue_.end(), request);
    if (queued != queue_.end()) queue_.erase(queued);
    // Its clip is being made: the only way to stop that is to stop the engine.
    if (in_engine_ == request) kill_engine();
}

// Final: closed_ is never cleared, so drive() stops and later calls to synthesize() throw. The
// request in the engine has already left the queue and needs its own answer.
void Voice::shutdown() {
    closed_ = true;
    kill_engine();
    for (const RequestPtr& r : queue_) finish(r, std::make_exception_ptr(OperationAborted()));
    if (in_engine_) finish(in_engine_, std::make_exception_ptr(OperationAborted()));
    queue_.clear();
}

// Counts on across engine restarts, so a late reply to an earlier command cannot pass for the
// current one.
std::string Voice::next_mark() { return std::to_string(++marks_); }

// Sends commands and returns what the engine printed before the end mark, or nullopt when its
// output ended first, whether it died, was aborted or ran out of time.
asio::awaitable<std::optional<std::string>> Voice::exchange(std::string commands, const std::string& mark) {
    timed_out_ = false;
    try {
        co_await engine_->write(std::move(commands));
    } catch (const std::exception&) {
        // It has died; its output ends below.
    }
    // The newline is part of the search: without it mark 1 would also match the start of mark 12.
    const std::string line = "sonvero-end-" + mark + "\n";
    for (;;) {
        // The whole buffer is searched, not just the last chunk, since a mark can be split between
        // two reads.
        const std::size_t at = pending_output_.find(line);
        if (at != std::string::npos) {
            std::string reply = pending_output_.substr(0, at);
            pending_output_.erase(0, at + line.size());
            co_return reply;
        }
        // The time limit applies to each read, so an engine that keeps printing renews it. The
        // number guards against a timer handler that was already due when cancel() came: watch_
        // has moved on by then and the handler does nothing, instead of killing a healthy engine.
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
        if (chunk.empty()) {
            kill_engine();
            co_return std::nullopt;
        }
        pending_output_ += chunk;
        // A runaway engine must not fill our memory with output nobody reads.
        if (pending_output_.size() > (1u << 20)) pending_output_.erase(0, pending_output_.size() - 4096);
    }
}

asio::awaitable<void> Voice::start_engine() {
    std::vector<std::string> args{program_, "--pipe"};
    engine_ = std::make_unique<InteractiveProcess>(ex_, args, /*own_process_group=*/false);
    ++starts_;
    pending_output_.clear();
    // The "ok" line sits inside the begin, after the voice is loaded, and the "end" line is a
    // command of its own. An end without an ok therefore means that loading failed while the
    // engine lives. The flush is needed because output to a pipe is buffered and the marks could
    // otherwise stay in the engine.
    const std::string mark = next_mark();
    // The voice's own engine settings are kept, so that every clip starts from them.
    const std::string commands = fmt::format(
        "(begin (voice_{0}) (set! sonvero-voice-params hts_engine_params) (format t \"sonvero-ok-{1}\\n\"))\n"
        "(format t \"sonvero-end-{1}\\n\")\n(fflush nil)\n",
        info_.name, mark);
    std::optional<std::string> reply = co_await exchange(commands, mark);
    if (reply && reply->find("sonvero-ok-" + mark + "\n") != std::string::npos) co_return;
    const std::string why = engine_words();
    kill_engine();
    throw std::runtime_error(fmt::format("The festival voice {} did not start: {}", info_.name, why));
}

// Returns nullopt on success, otherwise the reason as text.
asio::awaitable<std::optional<std::string>> Voice::run_clip(const Request& request) {
    const std::string mark = next_mark();
    // Zero half_tones or alpha is left out, so the voice's own value stands. A rate of 1.25 alone
    // gives (list (list "-r" 1.2500)).
    std::string params = "(list (list \"-r\" " + fmt::format("{:.4f}", request.prosody.rate) + ")";
    if (request.prosody.half_tones != 0.0) params += fmt::format(" (list \"-fm\" {:.4f})", request.prosody.half_tones);
    if (request.prosody.alpha != 0.0) params += fmt::format(" (list \"-a\" {:.4f})", request.prosody.alpha);
    params += ")";
    // The options are appended to the saved settings, not to the current ones, so nothing carries
    // over from the previous clip.
    const std::string commands = fmt::format(
        "(set! hts_engine_params (append sonvero-voice-params {0}))\n"
        "(begin (utt.save.wave (utt.synth (Utterance Text {1})) {2} 'riff) (format t \"sonvero-ok-{3}\\n\"))\n"
        "(format t \"sonvero-end-{3}\\n\")\n(fflush nil)\n",
        params, request.text, scheme_string(request.wav.string()), mark);
    std::optional<std::string> reply = co_await exchange(commands, mark);
    if (!reply) co_return engine_words();
    if (reply->find("sonvero-ok-" + mark + "\n") == std::string::npos) {
        // The engine lives on; its reason is on its error output, which a later read brings.
        std::string words = one_line(engine_->stderr_tail());
        co_return words.empty() ? std::string("the engine made no clip") : words;
    }
    co_return std::nullopt;
}

// The shared_ptr parameter keeps the Voice alive while the coroutine runs. synthesize() starts it
// only when driving_ is false, so one driver at a time talks to the engine.
asio::awaitable<void> Voice::drive(std::shared_ptr<Voice> self) {
    while (!self->closed_) {
        while (!self->queue_.empty() && self->queue_.front()->done()) self->queue_.pop_front();
        if (self->queue_.empty()) break;
        RequestPtr request = self->queue_.front();
        self->queue_.pop_front();
        self->in_engine_ = request;
        std::optional<std::string> failure;
        // A clip is tried on a fresh engine once more: the engine may have died of an earlier
        // clip, or of this one's abort.
        for (int attempt = 0; attempt < 2 && !request->done() && !self->closed_; ++attempt) {
            if (!self->engine_ || self->engine_->killed()) {
                try {
                    co_await self->start_engine();
                } catch (const std::exception& e) {
                    // A first failed start is tried again; a second one fails this request and
                    // everything queued.
                    if (attempt == 1 || request->done()) {
                        const auto error = std::make_exception_ptr(std::runtime_error(e.what()));
                        self->finish(request, error);
                        // The others would only fail the same way, each after the same wait.
                        for (const RequestPtr& r : self->queue_) self->finish(r, error);
                        self->queue_.clear();
                    }
                    continue;
                }
            }
            // The request may have been aborted while the engine was starting.
            if (request->done()) break;
            failure = co_await self->run_clip(*request);
            if (!failure) {
                self->finish(request, nullptr);
                break;
            }
            // Done even if the engine survived the failure, so the second attempt, or the next
            // request, starts on a fresh one.
            self->kill_engine();
        }
        // Changes nothing if the request was already answered, by an abort, by shutdown() or by a
        // failed restart.
        if (failure)
            self->finish(request, std::make_exception_ptr(std::runtime_error("festival failed for this clip: " + *failure)));
        self->in_engine_.reset();
    }
    // There is no suspension between finding the queue empty and this line, so a request queued on
    // the same executor is either seen by the loop or finds driving_ false and starts a new
    // driver.
    self->driving_ = false;
}

asio::awaitable<void> Voice::synthesize(std::string text, Prosody prosody, fs::path wav, AbortToken abort) {
    abort.throw_if_tripped();
    if (closed_) throw OperationAborted();
    const std::string path = wav.string();
    // scheme_string() escapes only quotes and backslashes, so a newline in the path would reach
    // the command as it is.
    if (std::any_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
        throw std::invalid_argument("A clip's path may not hold control characters: " + path);
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(prosody.rate >= 0.5 && prosody.rate <= MAX_RATE))
        throw std::invalid_argument(fmt::format("Speaking rate {} is outside 0.5..{}", prosody.rate, MAX_RATE));
    auto self = shared_from_this();
    auto request = std::make_shared<Request>();
    // Throws on invalid UTF-8, before anything is queued.
    request->text = string_literal(text);
    request->prosody = prosody;
    request->wav = std::move(wav);
    // The callback holds weak pointers because the request itself stores the registration; a
    // shared one could keep both alive. It only posts, since on_abort() changes the queue and the
    // engine and must run on the Voice's executor, wherever the token is tripped.
    request->registration = abort.on_trip([ex = ex_, weak_request = std::weak_ptr<Request>(request),
                                           weak_self = weak_from_this()] {
        asio::post(ex, [weak_request, weak_self] {
            auto r = weak_request.lock();
            auto v = weak_self.lock();
            if (r && v) v->on_abort(r);
        });
    });
    queue_.push_back(request);
    if (!driving_) {
        // Set before the spawn, so a second call arriving before the driver first runs does not
        // start another.
        driving_ = true;
        asio::co_spawn(ex_, drive(self), asio::detached);
    }
    co_await request->answered.wait();
    request->registration.reset();
    if (request->error) std::rethrow_exception(request->error);
}

// ---- Engines ----

Engines::Engines(fs::path root, std::string program) : root_(std::move(root)), program_(std::move(program)) {}

Engines::~Engines() { shutdown(); }

// A Voice stays bound to the executor of the call that created it; for a voice already in the map,
// ex is not used. The installation is checked on every call, even for a voice already running.
std::shared_ptr<Voice> Engines::voice(const asio::any_io_executor& ex, std::string_view language) {
    if (closed_) throw OperationAborted();
    std::optional<VoiceInfo> info = installed_voice(language, root_);
    if (!info) throw std::runtime_error("No festival voice for " + std::string(language));
    auto found = voices_.find(info->name);
    if (found != voices_.end()) return found->second;
    auto voice = std::make_shared<Voice>(ex, *info, program_);
    voice->set_answer_timeout(answer_timeout_);
    voices_.emplace(std::string(info->name), voice);
    return voice;
}

// Voices already handed out are closed as well, so their holders get OperationAborted. A second
// call finds the map empty, which lets the destructor call this again.
void Engines::shutdown() {
    closed_ = true;
    for (auto& [name, voice] : voices_) voice->shutdown();
    voices_.clear();
}

// Null when the current context holds no engines, so callers must check.
std::shared_ptr<Engines> service_engines() {
    auto* engines = ContextSlot<std::shared_ptr<Engines>>::find();
    return engines ? *engines : nullptr;
}

}  // namespace sonvero::festival
