#pragma once
// The separation model runtime: models obtained by name, a compute device by name, and a
// model applied to a batch of stereo audio. Models here are inference-only: there is no
// training mode to leave.

#include <memory>
#include <string>
#include <vector>

#include "providers/separation/audio_matrix.hpp"
#include "util/abort_token.hpp"

namespace sonvero::separation {

struct Device {
    std::string name;
};

// "cpu" is the only device; another name fails with
// "Device '{name}' is not available (available: cpu)".
Device get_device(const std::string& name);

class SeparationModel {
public:
    virtual ~SeparationModel() = default;

    // Sample rate in Hz the model works at.
    virtual int samplerate() const = 0;
    // Source names in the order of the model's output.
    virtual const std::vector<std::string>& sources() const = 0;

    void to(const Device& device) { device_ = device; }
    const Device& device() const { return device_; }

    // batch: B × 2 × n. Returns B × sources × 2 × n in the scale of the input. The batch is
    // taken by value so its storage can carry one of the sources out. Stops with
    // OperationAborted soon after `abort` trips.
    virtual SourceBatch apply(AudioBatch batch, const AbortToken& abort = AbortToken()) const = 0;

private:
    Device device_{"cpu"};
};

// Names of the built-in models, in the order they are listed.
std::vector<std::string> available_models();

// Checks that a model of that name exists without building it; fails like get_model.
void require_model(const std::string& name);

// A new model; an unknown name fails with
// "Separation model '{name}' is not available (available: centre)".
std::unique_ptr<SeparationModel> get_model(const std::string& name);

}  // namespace sonvero::separation
