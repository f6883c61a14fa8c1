/*
 * Adapts the translation interface to the Apertium engines: each call looks up the pair's shared
 * pipeline and awaits it with this service's abort token, so an engine started by prepare also
 * serves later translate calls.
 */
#include "providers/apertium/apertium_translation.hpp"

#include <boost/asio/this_coro.hpp>

namespace sonvero {

ApertiumTranslationService::ApertiumTranslationService()
    : engines_(apertium::service_engines() ? apertium::service_engines() : std::make_shared<apertium::Engines>()) {}

// The pointer must not be null: prepare and translate dereference it.
ApertiumTranslationService::ApertiumTranslationService(std::shared_ptr<apertium::Engines> engines)
    : engines_(std::move(engines)) {}

boost::asio::awaitable<void> ApertiumTranslationService::prepare(std::string source_lang, std::string target_lang) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The executor matters only when the pair's pipeline is first created; later calls reuse that
    // pipeline on its original executor.
    auto pipeline = engines_->pipeline(ex, source_lang, target_lang);
    co_await pipeline->start(abort_token());
}

boost::asio::awaitable<std::string> ApertiumTranslationService::translate(std::string text, std::string source_lang,
                                                                          std::string target_lang,
                                                                          std::optional<int> /*max_chars*/) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pipeline = engines_->pipeline(ex, source_lang, target_lang);
    // Text of only spaces comes back empty without starting an engine.
    co_return co_await pipeline->translate(std::move(text), abort_token());
}

}  // namespace sonvero
