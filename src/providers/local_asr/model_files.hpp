#pragma once
// Where a recognition model's files are. A model is a folder laid out as the Debian package
// lays out its US English model:
//   en-us/                 acoustic model (mdef, means, variances, ...)
//   en-us.lm.bin           language model
//   cmudict-en-us.dict     pronunciation dictionary
#include <filesystem>
#include <string>

namespace sonvero::local_asr {

// The name of the model the Debian package installs, and the only one offered by name.
inline constexpr const char* INSTALLED_MODEL_NAME = "en-us";

struct ModelFiles {
    std::filesystem::path acoustic_model;  // folder
    std::filesystem::path language_model;
    std::filesystem::path dictionary;
};

// The folder of the named installed model ("en-us"), whether or not it is present.
std::filesystem::path installed_model_folder();

// "en-us" is the installed model; a name that is an existing directory is a model folder.
// Throws std::runtime_error "Local recognition model '{name}' is not installed (available: en-us)"
// for any other name, and names the missing part of a folder that lacks one.
ModelFiles find_model_files(const std::string& name);

}  // namespace sonvero::local_asr
