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

// A model applied to one long signal block by block, so that memory does not grow with the
// signal's length. The signal goes through twice: first observe() sees every block (as
// decoded, before any normalisation of the caller's), for models whose result depends on the
// signal as a whole; then separate() takes the same signal again, in blocks of any size, and
// finish() ends it. Sources come out in the order of the model's sources(), each 2 × k frames
// for the k frames that no later input can change any more; over the whole run they add up to
// the signal's length. Blocks are 2 × frames.
class SeparationStream {
public:
    virtual ~SeparationStream() = default;
    virtual void observe(const AudioMatrix& block) = 0;
    // Stops with OperationAborted soon after `abort` trips.
    virtual std::vector<AudioMatrix> separate(const AudioMatrix& block, const AbortToken& abort) = 0;
    virtual std::vector<AudioMatrix> finish(const AbortToken& abort) = 0;
    // Frames taken in and not yet given out: the model's working set, whatever the length.
    virtual std::size_t held_frames() const = 0;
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

    // batch: B × 2 × n. Returns B × sources × 2 × n in the scale of the input. Stops with
    // OperationAborted soon after `abort` trips. Holds everything at once: for short audio;
    // long audio goes through stream().
    SourceBatch apply(AudioBatch batch, const AbortToken& abort = AbortToken()) const;

    // A new stream over one signal.
    virtual std::unique_ptr<SeparationStream> stream() const = 0;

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
