#pragma once
// Offline translation on the engine's installed language pairs (providers/apertium/engine.hpp).

#include <memory>
#include <optional>
#include <string>

#include "providers/apertium/engine.hpp"
#include "providers/contracts.hpp"

namespace sonvero {

class ApertiumTranslationService : public BaseTranslationService {
public:
    // Uses the service's engines when the application has installed them, else engines of its
    // own that end with this object.
    ApertiumTranslationService();
    explicit ApertiumTranslationService(std::shared_ptr<apertium::Engines> engines);

    // Fails with "No offline translation from {source} to {target} (installed: …)" for a pair
    // that is not installed; starts the pair's engine.
    boost::asio::awaitable<void> prepare(std::string source_lang, std::string target_lang) override;

    // The whole translation: the engine has no length control and words are never cut, so
    // max_chars is not applied (the timing fit deals with long ones).
    boost::asio::awaitable<std::string> translate(std::string text, std::string source_lang, std::string target_lang,
                                                  std::optional<int> max_chars) override;

    const std::shared_ptr<apertium::Engines>& engines() const { return engines_; }

private:
    std::shared_ptr<apertium::Engines> engines_;
};

}  // namespace sonvero
