/*
 * Finds separation models by name in a fixed table and runs one over whole clips held in memory.
 * Listing, checking and building read the same table, so a name that passes require_model() is one
 * get_model() can build. apply() takes a stream through observe, separate and finish for each
 * clip, then joins what the last two return.
 */
#include "providers/separation/runtime.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "providers/separation/centre_model.hpp"

namespace sonvero::separation {

namespace {

struct ModelEntry {
    const char* name;
    // A plain function pointer, so listing or checking names constructs no model.
    std::unique_ptr<SeparationModel> (*make)();
};

const std::vector<ModelEntry>& registry() {
    static const std::vector<ModelEntry> models{
        {"centre", []() -> std::unique_ptr<SeparationModel> { return std::make_unique<CentreExtractionModel>(); }},
    };
    return models;
}

const ModelEntry& find_model(const std::string& name) {
    for (const ModelEntry& entry : registry())
        if (name == entry.name) return entry;
    std::string names;
    for (const std::string& n : available_models()) names += (names.empty() ? "" : ", ") + n;
    throw std::invalid_argument("Separation model '" + name + "' is not available (available: " + names + ")");
}

}  // namespace

Device get_device(const std::string& name) {
    if (name != "cpu") throw std::invalid_argument("Device '" + name + "' is not available (available: cpu)");
    return Device{name};
}

std::vector<std::string> available_models() {
    std::vector<std::string> names;
    for (const ModelEntry& entry : registry()) names.emplace_back(entry.name);
    return names;
}

SourceBatch SeparationModel::apply(AudioBatch batch, const AbortToken& abort) const {
    SourceBatch result;
    result.reserve(batch.size());
    for (const AudioMatrix& mix : batch) {
        // A fresh stream for each clip: what observe() gathers from one signal must not affect the
        // next.
        auto stream = this->stream();
        stream->observe(mix);
        std::vector<AudioMatrix> parts = stream->separate(mix, abort);
        std::vector<AudioMatrix> rest = stream->finish(abort);
        std::vector<AudioMatrix> sources;
        // parts and rest are indexed together, so finish() must return the same sources and
        // channels as separate(). If separate() gives 900 frames and finish() 100, the joined
        // source has 1000, the tail starting at frame 900.
        for (std::size_t s = 0; s < parts.size(); ++s) {
            const std::size_t head = parts[s].frames();
            AudioMatrix whole(parts[s].channels(), head + rest[s].frames());
            for (std::size_t c = 0; c < whole.channels(); ++c) {
                std::copy(parts[s].row(c), parts[s].row(c) + head, whole.row(c));
                std::copy(rest[s].row(c), rest[s].row(c) + rest[s].frames(), whole.row(c) + head);
            }
            sources.push_back(std::move(whole));
        }
        result.push_back(std::move(sources));
    }
    return result;
}

void require_model(const std::string& name) { find_model(name); }

std::unique_ptr<SeparationModel> get_model(const std::string& name) { return find_model(name).make(); }

}  // namespace sonvero::separation
