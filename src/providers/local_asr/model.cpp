// The local recogniser: CMU Sphinx (pocketsphinx) with a model folder resolved by name. A file
// is read and decoded an utterance at a time, so that memory stays flat however long it is.
#include "providers/local_asr/model.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "providers/local_asr/model_files.hpp"
#include "providers/local_asr/wav_file.hpp"
#include "providers/local_asr/word_segments.hpp"
#include "util/utf8.hpp"

namespace sonvero::local_asr {

namespace {

// The installed models are US English acoustic and language models.
constexpr const char* MODEL_LANGUAGE = "en";

// The engine reports through a process-wide callback. Its chatter is dropped; its error lines
// are collected for the calling thread so that a failure can say what went wrong.
thread_local std::string* engine_errors = nullptr;

void engine_log(void*, err_lvl_t level, const char* format, ...) {
    if (!engine_errors || level < ERR_ERROR) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::string text = line;
    // Drop the "ERROR: \"file.c\", line 12: " prefix.
    if (auto at = text.find("\", line "); at != std::string::npos)
        if (auto colon = text.find(": ", at); colon != std::string::npos) text.erase(0, colon + 2);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return;
    if (!engine_errors->empty()) *engine_errors += "; ";
    *engine_errors += to_valid_utf8(std::move(text));
}

// The engine's log settings are the library's own process-wide state: set once, on first load,
// by a constant's thread-safe initialisation rather than a flag this file would own.
void silence_engine() {
    [[maybe_unused]] static const bool silenced = [] {
        err_set_logfp(nullptr);  // the configuration dump is printed to this stream directly
        err_set_callback(engine_log, nullptr);
        return true;
    }();
}

class EngineErrors {
public:
    EngineErrors() { engine_errors = &text_; }
    ~EngineErrors() { engine_errors = nullptr; }
    EngineErrors(const EngineErrors&) = delete;
    EngineErrors& operator=(const EngineErrors&) = delete;
    // ": what the engine said", or nothing.
    std::string detail() const { return text_.empty() ? "" : ": " + text_; }

private:
    std::string text_;
};

// Utterances end at the quietest moment between these lengths. One is decoded in a single call
// that nothing can interrupt, so its length bounds how late a cancel is seen (about 2 s here);
// shorter utterances recognise as well as a whole file (word error rate 7.6-13.6 % against
// 10.3-14.0 % on 5 minutes of synthetic speech), and memory no longer grows with the file
// (104 MB against 3.2 GB for those 5 minutes).
constexpr double UTTERANCE_MIN_SECONDS = 2.0;
constexpr double UTTERANCE_MAX_SECONDS = 6.0;

bool covers(const std::string& language) {
    std::string lowered = language;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "en" || lowered == "english";
}

class SphinxModel final : public Model {
public:
    SphinxModel(std::string name, const ModelFiles& files) : name_(std::move(name)) {
        silence_engine();
        EngineErrors errors;
        const std::string hmm = files.acoustic_model.string();
        const std::string lm = files.language_model.string();
        const std::string dict = files.dictionary.string();
        // Silence removal shifts the word times (even past the end of the file), so it stays off.
        cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-remove_silence", "no", static_cast<char*>(nullptr));
        if (!config) throw std::runtime_error(failure("cannot be configured", errors));
        decoder_ = ps_init(config);
        cmd_ln_free_r(config);  // the decoder keeps its own reference
        if (!decoder_) throw std::runtime_error(failure("cannot be loaded", errors));
        frames_per_second_ = cmd_ln_int32_r(ps_get_config(decoder_), "-frate");
        if (frames_per_second_ <= 0) frames_per_second_ = 100;
        cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
        initial_cmn_.resize(static_cast<std::size_t>(cmn->veclen));
        cmn_live_get(cmn, initial_cmn_.data());
    }

    ~SphinxModel() override { ps_free(decoder_); }
    SphinxModel(const SphinxModel&) = delete;
    SphinxModel& operator=(const SphinxModel&) = delete;

    RecognitionOutput transcribe(const std::string& wav_path, const std::optional<std::string>& language,
                                 const DecodeControl& control) override {
        if (language && !covers(*language))
            throw std::runtime_error(fmt::format("Local recognition model '{}' supports only: {}", name_, MODEL_LANGUAGE));
        WavReader wav(wav_path);
        RecognitionOutput output;
        output.language = MODEL_LANGUAGE;
        if (wav.samples() == 0) return output;

        // The decoder adapts its feature normalisation as it listens; every file starts from the
        // model's own so that a file is recognised the same whatever came before it.
        cmn_live_set(ps_get_feat(decoder_)->cmn_struct, initial_cmn_.data());
        const double total = static_cast<double>(wav.samples()) / RECOGNITION_SAMPLE_RATE;
        const auto shortest = static_cast<std::size_t>(UTTERANCE_MIN_SECONDS * RECOGNITION_SAMPLE_RATE);
        const auto longest = static_cast<std::size_t>(UTTERANCE_MAX_SECONDS * RECOGNITION_SAMPLE_RATE);
        std::vector<RecognizedWord> words;
        std::vector<std::int16_t> pending;  // read but not decoded yet
        std::uint64_t pending_start = 0;    // its first sample's position in the file
        bool at_end = false;
        while (true) {
            while (!at_end && pending.size() < longest) {
                const std::size_t had = pending.size();
                pending.resize(longest);
                const std::size_t got = wav.read(pending.data() + had, longest - had);
                pending.resize(had + got);
                at_end = got == 0;
            }
            if (pending.empty()) break;
            const std::size_t cut = at_end ? pending.size() : quietest_cut(pending, shortest, longest, RECOGNITION_SAMPLE_RATE);
            decode_utterance(std::span(pending.data(), cut), pending_start, total, control, words, wav_path);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
            pending_start += cut;
        }
        output.segments = group_words(words);
        return output;
    }

private:
    // Decodes one utterance of the file (its first sample at `start`), adding its words with
    // file times to `words`.
    void decode_utterance(std::span<const std::int16_t> samples, std::uint64_t start, double total,
                          const DecodeControl& control, std::vector<RecognizedWord>& words, const std::string& wav_path) {
        control.abort.throw_if_tripped();
        EngineErrors errors;
        if (ps_start_utt(decoder_) < 0) throw std::runtime_error(failure("cannot start decoding", errors));
        // In one call: fed in pieces, the engine recognised far fewer words (67 % word errors
        // against 13 % on the same speech).
        if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, TRUE) < 0) {
            ps_end_utt(decoder_);
            throw std::runtime_error(failure(fmt::format("cannot decode '{}'", wav_path), errors));
        }
        if (ps_end_utt(decoder_) < 0) throw std::runtime_error(failure("cannot finish decoding", errors));
        if (control.progress)
            control.progress(static_cast<double>(start + samples.size()) / RECOGNITION_SAMPLE_RATE, total);

        const double length = static_cast<double>(samples.size()) / RECOGNITION_SAMPLE_RATE;
        std::vector<RecognizedWord> heard;
        for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
            int first = 0, last = 0;
            ps_seg_frames(seg, &first, &last);
            const char* token = ps_seg_word(seg);
            heard.push_back(RecognizedWord{token ? to_valid_utf8(token) : "", std::min(length, first / frames_per_second_),
                                           std::min(length, (last + 1) / frames_per_second_)});
        }
        const double offset = static_cast<double>(start) / RECOGNITION_SAMPLE_RATE;
        for (auto& word : drop_words_in_silence(std::move(heard), samples, RECOGNITION_SAMPLE_RATE)) {
            word.start += offset;
            word.end += offset;
            words.push_back(std::move(word));
        }
    }

    std::string failure(const std::string& what, const EngineErrors& errors) const {
        return fmt::format("Local recognition model '{}' {}{}", name_, what, errors.detail());
    }

    std::string name_;
    ps_decoder_t* decoder_ = nullptr;
    double frames_per_second_ = 100;
    std::vector<mfcc_t> initial_cmn_;
};

}  // namespace

std::unique_ptr<Model> load_model(const std::string& name) {
    return std::make_unique<SphinxModel>(name, find_model_files(name));
}

}  // namespace sonvero::local_asr
