#pragma once
// The festival speech engine: one long-lived `festival --pipe` per voice, fed one clip at a
// time. Loading a voice costs about a second, a clip then about 0.15 s (a four-second
// sentence), so the process is kept. Each clip is one command that writes the WAV and then
// prints a numbered mark; the mark is printed even when the command failed, so the reply is
// read up to the mark and the clip counts only when its own success line came first. An
// engine that dies, stays silent past the time-out or answers out of turn is killed and
// started again for the next clip. Loop thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/abort_token.hpp"

namespace sonvero {

class InteractiveProcess;

namespace festival {

// A voice Debian packages for festival, and the file that shows it is installed.
struct VoiceInfo {
    std::string_view language;  // "ca"
    std::string_view name;      // "upc_ca_ona_hts"
    std::string_view gender;    // "female"
    std::string_view scheme_file;
};

// The voices we know how to drive, best first per language.
std::vector<VoiceInfo> known_voices();
// The installed voice for the language (a code as "ca" or "ca-ES"), when festival and one of
// its voices are installed. `root` replaces /usr/share/festival for tests.
std::optional<VoiceInfo> installed_voice(std::string_view language,
                                         const std::filesystem::path& root = "/usr/share/festival");
// The languages installed_voice() answers for.
std::vector<std::string> installed_languages(const std::filesystem::path& root = "/usr/share/festival");

// How a clip is spoken.
struct Prosody {
    double rate = 1.0;        // times the voice's normal pace (0.5..MAX_RATE)
    double half_tones = 0.0;  // pitch shift
    double alpha = 0.0;       // frequency warping of the voice's spectrum; 0 keeps the voice's own
};

inline constexpr double MAX_RATE = 2.0;

// The text as a festival string literal: UTF-8 to ISO-8859-15 (the voices' encoding), with
// typographic quotes and dashes as their plain forms, other characters it cannot hold and
// control characters as blanks, and `\` and `"` escaped. Invalid UTF-8 throws
// std::invalid_argument.
std::string string_literal(std::string_view utf8);

class Voice : public std::enable_shared_from_this<Voice> {
public:
    // `program` is the festival program (a name looked up on PATH, or a path: tests point it
    // at a stand-in).
    Voice(boost::asio::any_io_executor ex, VoiceInfo info, std::string program = "festival");
    ~Voice();
    Voice(const Voice&) = delete;
    Voice& operator=(const Voice&) = delete;

    // Writes the speech of the text as a 16-bit mono WAV at `wav` (a new file; its directory
    // must exist). Clips wait their turn. An engine that cannot start fails every waiting clip
    // with "The festival voice {name} did not start: {reason}"; a clip the engine fails or
    // loses is tried once more on a fresh engine and then fails with "festival failed for
    // this clip: {reason}". When `abort` trips, OperationAborted is thrown (the engine is
    // killed when the clip is in it; the next clip starts another).
    boost::asio::awaitable<void> synthesize(std::string text, Prosody prosody, std::filesystem::path wav,
                                            AbortToken abort);

    // How long the engine may stay silent while an answer is due (its start included).
    void set_answer_timeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }
    // Kills the engine; waiting and later clips end with OperationAborted.
    void shutdown();

    const VoiceInfo& info() const { return info_; }
    int starts() const { return starts_; }
    int engine_pid() const;

    struct Request;

private:
    using RequestPtr = std::shared_ptr<Request>;

    static boost::asio::awaitable<void> drive(std::shared_ptr<Voice> self);
    boost::asio::awaitable<void> start_engine();
    // Sends the commands and reads up to the mark; the reply before it, or nothing when the
    // engine died or timed out.
    boost::asio::awaitable<std::optional<std::string>> exchange(std::string commands, const std::string& mark);
    // One clip on a running engine: nothing on success, else why it failed.
    boost::asio::awaitable<std::optional<std::string>> run_clip(const Request& request);
    std::string next_mark();
    void kill_engine();
    void on_abort(const RequestPtr& request);
    void finish(const RequestPtr& request, std::exception_ptr error);
    std::string engine_words() const;

    boost::asio::any_io_executor ex_;
    VoiceInfo info_;
    std::string program_;
    std::unique_ptr<InteractiveProcess> engine_;
    std::string pending_output_;
    std::deque<RequestPtr> queue_;
    RequestPtr in_engine_;
    boost::asio::steady_timer watchdog_;
    bool driving_ = false;
    bool closed_ = false;
    bool timed_out_ = false;
    int starts_ = 0;
    std::uint64_t marks_ = 0;
    std::uint64_t watch_ = 0;
    std::chrono::milliseconds answer_timeout_{30000};
};

// One voice per language, made on first use and kept until shutdown().
class Engines {
public:
    explicit Engines(std::filesystem::path root = "/usr/share/festival", std::string program = "festival");
    ~Engines();
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    // The voice for the language; throws std::runtime_error when none is installed, and
    // OperationAborted after shutdown().
    std::shared_ptr<Voice> voice(const boost::asio::any_io_executor& ex, std::string_view language);
    void shutdown();
    void set_answer_timeout(std::chrono::milliseconds timeout) { answer_timeout_ = timeout; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    std::string program_;
    std::map<std::string, std::shared_ptr<Voice>, std::less<>> voices_;  // by voice name
    std::chrono::milliseconds answer_timeout_{30000};
    bool closed_ = false;
};

// The service's engines, owned by the service context; null without a context (tools), where
// each provider keeps engines of its own.
std::shared_ptr<Engines> service_engines();

}  // namespace festival
}  // namespace sonvero
