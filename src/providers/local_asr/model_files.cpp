/*
 * Turns a model name into the three paths the recogniser loads, or throws an error that names the
 * model. find_model_files chooses the folder, files_in sorts that folder's entries into candidates
 * for each part, and pick settles each part on one path. Files are judged by name and presence
 * alone; their contents are not read here.
 */
#include "providers/local_asr/model_files.hpp"

#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#ifndef SONVERO_SPHINX_MODEL_DIR
#define SONVERO_SPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace sonvero::local_asr {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The error_code overload makes a path that cannot be examined count as no folder, where the other
// overload would throw.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Exactly one candidate, or the one with the preferred name among several.
fs::path pick(const std::string& name, const fs::path& folder, std::vector<fs::path> found, const fs::path& preferred,
              const std::string& what) {
    // The preferred name wins however many others there are: in a folder "demo", demo.lm.bin beats
    // a.lm.bin. Without it a lone a.lm.bin is taken, but a.lm.bin beside b.lm.bin is an error.
    for (const auto& p : found)
        if (p.filename() == preferred) return p;
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw std::runtime_error(
            fmt::format("Local recognition model '{}' is incomplete: {} has no {}", name, folder.string(), what));
    throw std::runtime_error(fmt::format("Local recognition model '{}' is ambiguous: {} has {} candidates for the {}",
                                         name, folder.string(), found.size(), what));
}

ModelFiles files_in(const std::string& name, const fs::path& folder) {
    // For the installed model this is "en-us", which makes the preferred names en-us, en-us.lm.bin
    // and cmudict-en-us.dict.
    const std::string base = fs::absolute(folder).lexically_normal().filename().string();
    std::vector<fs::path> acoustic, language, dictionary;
    std::error_code ec;
    // If the folder cannot be opened, ec is set and the loop runs zero times; the check after it
    // must come before pick, which would report the model as incomplete instead.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto& p = entry.path();
        const std::string file = p.filename().string();
        if (is_folder(p)) {
            if (is_file(p / "mdef")) acoustic.push_back(p);
        } else if ((ends_with(file, ".lm.bin") || ends_with(file, ".lm")) && !ends_with(file, "-phone.lm.bin")) {
            language.push_back(p);
        } else if (ends_with(file, ".dict")) {
            dictionary.push_back(p);
        }
    }
    if (ec)
        throw std::runtime_error(
            fmt::format("Local recognition model '{}' cannot be read: {}: {}", name, folder.string(), ec.message()));
    // Braced initialisers run in order, so with several parts missing the error names the first of
    // them.
    ModelFiles files{
        pick(name, folder, acoustic, base, "acoustic model (a folder with mdef)"),
        pick(name, folder, language, base + ".lm.bin", "language model (*.lm.bin)"),
        pick(name, folder, dictionary, "cmudict-" + base + ".dict", "pronunciation dictionary (*.dict)"),
    };
    // The engine ends the whole process when it finds no mixture weights, instead of failing the load.
    const auto& am = files.acoustic_model;
    if (!is_file(am / "sendump") && !is_file(am / "mixture_weights"))
        throw std::runtime_error(fmt::format("Local recognition model '{}' is incomplete: {} has no mixture weights "
                                             "(sendump or mixture_weights)",
                                             name, am.string()));
    return files;
}

}  // namespace

fs::path installed_model_folder() { return fs::path(SONVERO_SPHINX_MODEL_DIR) / INSTALLED_MODEL_NAME; }

ModelFiles find_model_files(const std::string& name) {
    if (name == INSTALLED_MODEL_NAME && is_folder(installed_model_folder()))
        return files_in(name, installed_model_folder());
    // The installed name is never tried as a relative path, so an "en-us" folder in the working
    // directory does not stand in for a missing installed model; "./en-us" does reach it.
    if (!name.empty() && name != INSTALLED_MODEL_NAME && is_folder(name)) return files_in(name, name);
    throw std::runtime_error(fmt::format("Local recognition model '{}' is not installed (available: {})", name,
                                         is_folder(installed_model_folder()) ? INSTALLED_MODEL_NAME : "none"));
}

}  // namespace sonvero::local_asr
