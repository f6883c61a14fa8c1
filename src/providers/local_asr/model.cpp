// The local recogniser: CMU Sphinx (pocketsphinx) with a model folder resolved by name. A file
// is read and decoded an utterance at a time, so that memory stays flat however long it is.
#include "providers/local_asr/model.hpp"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>

#include "providers/local_asr/model_files.hpp"
#include "providers/local_asr/wav_file.hpp"
#include "providers/local_asr/word_segments.hpp"
#include "util/shared_library.hpp"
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

// The engine's two libraries, opened when a model is loaded rather than linked; the functions
// used are resolved then.
struct SphinxBase {
    SharedLibrary library{SPHINXBASE_LIBRARY_NAME, "Local recognition (Sphinx)"};
    SONVERO_LIBRARY_FUNCTION(library, err_set_logfp);
    SONVERO_LIBRARY_FUNCTION(library, err_set_callback);
    SONVERO_LIBRARY_FUNCTION(library, cmd_ln_init);
    SONVERO_LIBRARY_FUNCTION(library, cmd_ln_free_r);
    SONVERO_LIBRARY_FUNCTION(library, cmd_ln_int_r);
    SONVERO_LIBRARY_FUNCTION(library, cmn_live_get);
    SONVERO_LIBRARY_FUNCTION(library, cmn_live_set);
    SONVERO_LIBRARY_FUNCTION(library, fe_init_auto_r);
    SONVERO_LIBRARY_FUNCTION(library, fe_get_output_size);
    SONVERO_LIBRARY_FUNCTION(library, fe_free);
    SONVERO_LIBRARY_FUNCTION(library, fe_start_utt);
    SONVERO_LIBRARY_FUNCTION(library, fe_process_frames);
    SONVERO_LIBRARY_FUNCTION(library, fe_end_utt);
};

struct PocketSphinx {
    explicit PocketSphinx(const std::string& soname) : library(soname, "Local recognition (Sphinx)") {}
    SharedLibrary library;
    SONVERO_LIBRARY_FUNCTION(library, ps_args);
    SONVERO_LIBRARY_FUNCTION(library, ps_init);
    SONVERO_LIBRARY_FUNCTION(library, ps_get_config);
    SONVERO_LIBRARY_FUNCTION(library, ps_get_feat);
    SONVERO_LIBRARY_FUNCTION(library, ps_free);
    SONVERO_LIBRARY_FUNCTION(library, ps_start_utt);
    SONVERO_LIBRARY_FUNCTION(library, ps_process_raw);
    SONVERO_LIBRARY_FUNCTION(library, ps_end_utt);
    SONVERO_LIBRARY_FUNCTION(library, ps_seg_iter);
    SONVERO_LIBRARY_FUNCTION(library, ps_seg_next);
    SONVERO_LIBRARY_FUNCTION(library, ps_seg_frames);
    SONVERO_LIBRARY_FUNCTION(library, ps_seg_word);
};

// Not state: a lock on the library's own process-wide log settings, which every load sets.
std::mutex sphinx_log_settings;

// The engine's log settings are the library's own: its chatter dropped, its errors collected.
void silence_engine(const SphinxBase& base) {
    std::lock_guard lock(sphinx_log_settings);
    base.err_set_logfp(nullptr);  // the configuration dump is printed to this stream directly
    base.err_set_callback(engine_log, nullptr);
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

// An utterance is fed in pieces of this length, and a cancel is looked at between them.
constexpr double PIECE_SECONDS = 1.0;
// The feature normalisation (cepstral mean) a file starts from is measured on this much of its
// beginning; from there it follows the speech across utterances. Measured per utterance, as the
// model's own setting does, a few seconds were too little to estimate it on.
constexpr double NORMALISATION_SECONDS = 30.0;

class SphinxModel final : public Model {
public:
    SphinxModel(std::string name, const ModelFiles& files, const std::string& library)
        : base_(), sphinx_(library), name_(std::move(name)) {
        silence_engine(base_);
        EngineErrors errors;
        const std::string hmm = files.acoustic_model.string();
        const std::string lm = files.language_model.string();
        const std::string dict = files.dictionary.string();
        // Silence removal shifts the word times (even past the end of the file), so it stays off.
        cmd_ln_t* config = base_.cmd_ln_init(nullptr, sphinx_.ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                       dict.c_str(), "-remove_silence", "no", static_cast<char*>(nullptr));
        if (!config) throw std::runtime_error(failure("cannot be configured", errors));
        decoder_ = sphinx_.ps_init(config);
        base_.cmd_ln_free_r(config);  // the decoder keeps its own reference
        if (!decoder_) throw std::runtime_error(failure("cannot be loaded", errors));
        frames_per_second_ = static_cast<int32>(base_.cmd_ln_int_r(sphinx_.ps_get_config(decoder_), "-frate"));
        if (frames_per_second_ <= 0) frames_per_second_ = 100;
        // Continuous rather than per utterance: the mean carries from one utterance to the next.
        feat_t* features = sphinx_.ps_get_feat(decoder_);
        features->cmn = CMN_LIVE;
        initial_cmn_.resize(static_cast<std::size_t>(features->cmn_struct->veclen));
        base_.cmn_live_get(features->cmn_struct, initial_cmn_.data());
        // A front end of the decoder's own settings, to measure a file's normalisation ahead.
        front_end_ = base_.fe_init_auto_r(sphinx_.ps_get_config(decoder_));
        if (!front_end_ || base_.fe_get_output_size(front_end_) != features->cmn_struct->veclen) {
            if (front_end_) base_.fe_free(front_end_);
            sphinx_.ps_free(decoder_);
            throw std::runtime_error(failure("cannot be loaded", errors));
        }
    }

    ~SphinxModel() override {
        base_.fe_free(front_end_);
        sphinx_.ps_free(decoder_);
    }
    SphinxModel(const SphinxModel&) = delete;
    SphinxModel& operator=(const SphinxModel&) = delete;

    RecognitionOutput transcribe(const std::string& wav_path, const std::optional<std::string>& language,
                                 const DecodeControl& control) override {
        if (language && !model_covers(*language))
            throw std::runtime_error(fmt::format("Local recognition model '{}' supports only: {}", name_, MODEL_LANGUAGE));
        WavReader wav(wav_path);
        RecognitionOutput output;
        output.language = MODEL_LANGUAGE;
        if (wav.samples() == 0) return output;

        // Every file starts from its own normalisation, so that it is recognised the same
        // whatever came before it.
        const std::vector<mfcc_t> start = opening_mean(wav_path);
        base_.cmn_live_set(sphinx_.ps_get_feat(decoder_)->cmn_struct, start.data());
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
    // The mean cepstrum of the first NORMALISATION_SECONDS of the file (all of a shorter one),
    // or the model's own for a file without sound to measure.
    std::vector<mfcc_t> opening_mean(const std::string& wav_path) {
        WavReader wav(wav_path);
        const std::size_t width = initial_cmn_.size();
        std::vector<double> sum(width, 0.0);
        std::size_t frames = 0;
        constexpr std::size_t BLOCK_FRAMES = 256;
        std::vector<mfcc_t> storage(BLOCK_FRAMES * width);
        std::vector<mfcc_t*> rows(BLOCK_FRAMES);
        for (std::size_t i = 0; i < BLOCK_FRAMES; ++i) rows[i] = storage.data() + i * width;
        // Frames of (near) digital silence are left out, as the engine's own running mean does:
        // the pauses of a video would drag it far from the speech.
        const auto add = [&](std::size_t count) {
            for (std::size_t f = 0; f < count; ++f) {
                if (MFCC2FLOAT(rows[f][0]) < 0) continue;
                for (std::size_t j = 0; j < width; ++j) sum[j] += MFCC2FLOAT(rows[f][j]);
                ++frames;
            }
        };
        base_.fe_start_utt(front_end_);
        std::vector<std::int16_t> block(RECOGNITION_SAMPLE_RATE);
        auto left = static_cast<std::uint64_t>(NORMALISATION_SECONDS * RECOGNITION_SAMPLE_RATE);
        while (left > 0) {
            const std::size_t got = wav.read(block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), left)));
            if (got == 0) break;
            left -= got;
            const std::int16_t* next = block.data();
            std::size_t pending = got;
            while (pending > 0) {
                auto count = static_cast<int32>(BLOCK_FRAMES);
                if (base_.fe_process_frames(front_end_, &next, &pending, rows.data(), &count, nullptr) < 0) break;
                add(static_cast<std::size_t>(count));
                if (count == 0) break;
            }
        }
        int32 last = 0;
        base_.fe_end_utt(front_end_, rows[0], &last);
        add(static_cast<std::size_t>(std::max<int32>(0, last)));
        if (frames == 0) return initial_cmn_;
        std::vector<mfcc_t> mean(width);
        for (std::size_t j = 0; j < width; ++j) mean[j] = static_cast<mfcc_t>(sum[j] / static_cast<double>(frames));
        return mean;
    }

    // Decodes one utterance of the file (its first sample at `start`), adding its words with
    // file times to `words`.
    void decode_utterance(std::span<const std::int16_t> samples, std::uint64_t start, double total,
                          const DecodeControl& control, std::vector<RecognizedWord>& words, const std::string& wav_path) {
        control.abort.throw_if_tripped();
        EngineErrors errors;
        if (sphinx_.ps_start_utt(decoder_) < 0) throw std::runtime_error(failure("cannot start decoding", errors));
        const auto piece = static_cast<std::size_t>(PIECE_SECONDS * RECOGNITION_SAMPLE_RATE);
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            const std::size_t count = std::min(piece, samples.size() - at);
            if (control.abort.tripped() || sphinx_.ps_process_raw(decoder_, samples.data() + at, count, FALSE, FALSE) < 0) {
                sphinx_.ps_end_utt(decoder_);
                control.abort.throw_if_tripped();
                throw std::runtime_error(failure(fmt::format("cannot decode '{}'", wav_path), errors));
            }
            if (control.progress)
                control.progress(static_cast<double>(start + at + count) / RECOGNITION_SAMPLE_RATE, total);
        }
        if (sphinx_.ps_end_utt(decoder_) < 0) throw std::runtime_error(failure("cannot finish decoding", errors));

        const double length = static_cast<double>(samples.size()) / RECOGNITION_SAMPLE_RATE;
        std::vector<RecognizedWord> heard;
        // Fed in pieces, the decoder numbers frames on from earlier utterances; its best path
        // covers the whole utterance, so the first segment starts at the utterance's first frame.
        std::optional<int> base;
        for (ps_seg_t* seg = sphinx_.ps_seg_iter(decoder_); seg; seg = sphinx_.ps_seg_next(seg)) {
            int first = 0, last = 0;
            sphinx_.ps_seg_frames(seg, &first, &last);
            if (!base) base = first;
            const char* token = sphinx_.ps_seg_word(seg);
            heard.push_back(RecognizedWord{token ? to_valid_utf8(token) : "",
                                           std::min(length, (first - *base) / frames_per_second_),
                                           std::min(length, (last + 1 - *base) / frames_per_second_)});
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

    SphinxBase base_;
    PocketSphinx sphinx_;
    std::string name_;
    ps_decoder_t* decoder_ = nullptr;
    fe_t* front_end_ = nullptr;
    double frames_per_second_ = 100;
    std::vector<mfcc_t> initial_cmn_;
};

}  // namespace

std::vector<std::string> model_languages() { return {MODEL_LANGUAGE}; }

bool model_covers(const std::string& language) {
    std::string lowered = language;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == MODEL_LANGUAGE || lowered == "english";
}

std::unique_ptr<Model> load_model(const std::string& name) { return load_model_with_library(name, LIBRARY_NAME); }

std::unique_ptr<Model> load_model_with_library(const std::string& name, const std::string& library) {
    return std::make_unique<SphinxModel>(name, find_model_files(name), library);
}

}  // namespace sonvero::local_asr
