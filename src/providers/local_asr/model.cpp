// Placeholder until the recognition engine is wired in: no model can be loaded.
#include "providers/local_asr/model.hpp"

#include <stdexcept>

namespace sonvero::local_asr {

std::unique_ptr<Model> load_model(const std::string& name) {
    throw std::runtime_error("Local recognition model '" + name + "' is not installed (available: en-us)");
}

}  // namespace sonvero::local_asr
