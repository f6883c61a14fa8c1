/*
 * Makes named spdlog loggers that share one distributing sink, and turns exceptions into text for
 * them. get_logger() builds a logger around root_sink() on first use and later returns the
 * registered one. Loggers hold the distributor and not its children, so set_root_sinks() redirects
 * them all at once. log_exception() writes the message and the whole chain of nested exceptions as
 * a single record.
 */
#include "util/log.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace sonvero {

namespace {

// %* in the pattern: the level name in capitals.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const auto name = log_level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a formatter, custom flags included, to give each sink its own; this flag has
    // no state, so a fresh object will do.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() {
    static const auto sink = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        // Before setup_logging(): warnings and errors still reach stderr.
        auto last_resort = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        last_resort->set_level(spdlog::level::warn);
        // Each child sink formats for itself, and set_root_sinks() sets no formatter, so sinks
        // passed there must bring their own.
        last_resort->set_formatter(make_log_line_formatter());
        dist->add_sink(last_resort);
        return dist;
    }();
    return sink;
}

std::mutex& logger_creation_mutex() {
    static std::mutex m;
    return m;
}

std::string demangle(const char* name) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    std::string text = status == 0 && out ? std::string(out.get()) : std::string(name);
    // std::throw_with_nested(E) throws std::_Nested_exception<E>: name it E.
    constexpr std::string_view nested = "std::_Nested_exception<";
    if (text.rfind(nested, 0) == 0 && text.back() == '>') text = text.substr(nested.size(), text.size() - nested.size() - 1);
    return text;
}

// Rethrows the exception to learn its type, then calls itself for the one nested inside, so the
// outermost failure comes first and the root cause last.
void describe_into(std::exception_ptr error, std::string& out, bool first) {
    if (!error) return;
    if (!first) out += "\nCaused by ";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += demangle(typeid(e).name()) + ": " + e.what();
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            describe_into(std::current_exception(), out, false);
        }
    } catch (...) {
        // Names the type of a thrown non-exception: `throw 42` gives "int: (not a
        // std::exception)". The chain ends here.
        const std::type_info* type = abi::__cxa_current_exception_type();
        out += type ? demangle(type->name()) : std::string("unknown exception");
        out += ": (not a std::exception)";
    }
}

}  // namespace

std::string_view log_level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

std::unique_ptr<spdlog::formatter> make_log_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    // The flag must be added before set_pattern(), which compiles the pattern and looks up custom
    // flags as it does so.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return formatter;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    // Lookup and registration form one step under the lock; otherwise two threads could both miss
    // the name, and the second register_logger() would throw.
    std::lock_guard lock(logger_creation_mutex());
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, root_sink());
    // spdlog's default level, info, would drop debug records before a sink could choose.
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

void set_root_sinks(std::vector<spdlog::sink_ptr> sinks) { root_sink()->set_sinks(std::move(sinks)); }

std::string describe_exception(std::exception_ptr error) {
    std::string out;
    describe_into(error, out, true);
    return out;
}

void log_exception(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
                   std::exception_ptr error) {
    if (!error) {
        logger->error("{}", message);
        return;
    }
    // The message is passed as an argument, so braces in it are not read as format fields.
    logger->error("{}\n{}", message, describe_exception(error));
}

}  // namespace sonvero
