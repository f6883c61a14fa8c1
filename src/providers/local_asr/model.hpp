#pragma once
// The local speech recognition runtime: a model loaded by name that transcribes a WAV file.
// Loading and transcribing are long, blocking computations: call them on the worker pool.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/abort_token.hpp"

namespace sonvero::local_asr {

struct RecognizedSegment {
    double start = 0.0;  // seconds from the start of the file
    double end = 0.0;
    std::string text;
};

struct RecognitionOutput {
    std::optional<std::string> language;  // what the model recognised as
    std::vector<RecognizedSegment> segments;
};

// How a caller follows and stops a transcription in flight.
struct DecodeControl {
    // Looked at between pieces of about a second of audio; a tripped token ends the
    // transcription with OperationAborted.
    AbortToken abort;
    // Called on the decoding thread after each piece with the seconds of audio decoded so far
    // and the length of the file.
    std::function<void(double decoded_seconds, double total_seconds)> progress;
};

class Model {
public:
    virtual ~Model() = default;
    // language: a code such as "en", or null to let the model decide. Not safe to call from two
    // threads at once.
    virtual RecognitionOutput transcribe(const std::string& wav_path, const std::optional<std::string>& language,
                                         const DecodeControl& control) = 0;
    RecognitionOutput transcribe(const std::string& wav_path, const std::optional<std::string>& language) {
        return transcribe(wav_path, language, DecodeControl{});
    }
};

// The languages the models recognise (codes); every model this runtime loads has the US
// English acoustic and language models' layout and phone set, so "en".
std::vector<std::string> model_languages();
// Whether a requested language ("en", "EN", "English") is one of model_languages(); a region
// ("en-US") is not accepted.
bool model_covers(const std::string& language);

// The engine's libraries, opened when a model is loaded (not linked into the service).
inline constexpr const char* LIBRARY_NAME = "libpocketsphinx.so.3";
inline constexpr const char* SPHINXBASE_LIBRARY_NAME = "libsphinxbase.so.3";

// Throws std::runtime_error("Local recognition model '{name}' is not installed (available: ...)")
// for a name that resolves to no model, and LibraryUnavailable naming the library when the
// engine cannot be loaded.
std::unique_ptr<Model> load_model(const std::string& name);
// The same with another SONAME for the engine (tests).
std::unique_ptr<Model> load_model_with_library(const std::string& name, const std::string& library);

}  // namespace sonvero::local_asr
