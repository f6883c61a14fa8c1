#pragma once
// The five kinds of provider work. Stages hold a provider through its contract only and get
// it from the selection functions (providers/selection.hpp). Every operation is a coroutine
// on the loop; arguments are taken by value because they live in the coroutine frame.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/types.hpp"
#include "util/abort_token.hpp"

namespace sonvero {

// The stage that holds a provider sets the job's token on it; the provider's long operations
// (requests, child programs, model loops) stop with OperationAborted when it trips.
class AbortableProvider {
public:
    void set_abort_token(AbortToken token) { abort_ = std::move(token); }
    const AbortToken& abort_token() const { return abort_; }

protected:
    ~AbortableProvider() = default;

private:
    AbortToken abort_;
};

class BaseASRService : public AbortableProvider {
public:
    virtual ~BaseASRService() = default;
    // language: null asks for detection. save_audio_path: where to leave an MP3 of the whole
    // audio track (parents created), or null.
    virtual boost::asio::awaitable<TranscriptionResult> transcribe(std::string video_path,
                                                                   std::optional<std::string> language,
                                                                   std::optional<std::string> save_audio_path,
                                                                   RecognitionProgressCallback progress_callback) = 0;
};

class BaseTranslationService : public AbortableProvider {
public:
    virtual ~BaseTranslationService() = default;
    // Called once before a job's translations: a provider that cannot translate this pair
    // (or must load an engine for it) says so here, failing the job with its own error.
    virtual boost::asio::awaitable<void> prepare(std::string source_lang, std::string target_lang) { co_return; }
    // source_lang may be "auto"; max_chars: the most characters the translation should have.
    virtual boost::asio::awaitable<std::string> translate(std::string text, std::string source_lang,
                                                          std::string target_lang,
                                                          std::optional<int> max_chars) = 0;
    // True when a smaller max_chars really gives a shorter translation, so that asking again
    // can make speech fit its time slot.
    virtual bool can_shorten() const { return false; }
};

class BaseTTSService : public AbortableProvider {
public:
    virtual ~BaseTTSService() = default;
    // Writes the audio file (its directory created if missing) and returns its path.
    virtual boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                           std::string output_path) = 0;
    // Fails, with the message the job should end with, when this provider cannot speak the
    // language at all; the stage asks once before any clip. Any language passes by default.
    virtual boost::asio::awaitable<void> check_language(std::string language) { co_return; }

    // The fastest speaking rate this synthesiser can be asked for, as a multiple of its normal
    // rate; 1 when it has no rate control.
    virtual double max_rate() const { return 1.0; }
    // Speech at `rate` times the normal rate (within [1, max_rate()]); without a rate control
    // the rate is ignored.
    virtual boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string language,
                                                                   std::string output_path, double rate) {
        co_return co_await synthesize(std::move(text), std::move(language), std::move(output_path));
    }
    // The engine and voice that really speak the language, for the job's log
    // ("engine=flite voice=slt pitch=1.12 rate=1.05"); nothing when the provider has no say.
    virtual boost::asio::awaitable<std::optional<std::string>> voice_description(std::string language) {
        co_return std::nullopt;
    }
};

class BaseSegmentMerger : public AbortableProvider {
public:
    virtual ~BaseSegmentMerger() = default;
    // Returns the sentences in chronological order.
    virtual boost::asio::awaitable<std::vector<MergedSegmentData>> merge_segments(
        std::vector<SegmentData> segments, std::optional<std::string> language, ProgressCallback progress_callback) = 0;
};

// Paths of the two files a separation writes.
struct SeparationResult {
    std::string vocals;
    std::string background;
};

class BaseAudioSeparationService : public AbortableProvider {
public:
    virtual ~BaseAudioSeparationService() = default;
    // output_dir is created if missing.
    virtual boost::asio::awaitable<SeparationResult> separate(std::string audio_path, std::string output_dir,
                                                              SeparationProgressCallback progress_callback) = 0;
};

}  // namespace sonvero
