#pragma once
// The local speech recognition runtime: a model loaded by name that transcribes a WAV file.
// Loading and transcribing are long, blocking computations: call them on the worker pool.
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

class Model {
public:
    virtual ~Model() = default;
    // language: a code such as "en", or null to let the model decide. Not safe to call from two
    // threads at once.
    virtual RecognitionOutput transcribe(const std::string& wav_path, const std::optional<std::string>& language) = 0;
};

// Throws std::runtime_error("Local recognition model '{name}' is not installed (available: ...)")
// for a name that resolves to no model.
std::unique_ptr<Model> load_model(const std::string& name);

}  // namespace sonvero::local_asr
