#pragma once
// The service's configuration record. Reached only through get_settings().

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonvero {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8765;
    // Extra origins allowed for cross-origin requests besides loopback ones.
    std::vector<std::string> cors_origins;
    // Connections served at once; beyond them a connection gets only a health check or a 503.
    int max_connections = 256;
};

struct DatabaseConfig {
    std::string path = "data/sonvero.db";
};

struct ProjectsConfig {
    std::string base_path = "data/projects";
};

struct HistoryConfig {
    // Edit-history entries kept per project; older ones are pruned as new ones come.
    int max_entries = 100;
};

struct ASRConfig {
    std::string provider = "mock";
    std::string whisper_model = "base";
    int chunk_threshold_seconds = 3600;
    int chunk_duration_seconds = 3600;
};

struct TranslationConfig {
    std::string provider = "mock";
    std::string openai_model = "gpt-4o-mini";
    int concurrency = 5;
};

// How synthesised speech is made to fit the segment's time slot.
struct TimingFitConfig {
    bool enabled = true;
    double max_tempo = 1.3;           // fastest total speed-up (rate x tempo)
    double max_borrow_seconds = 1.0;  // of the silence after the segment
    double min_gap_seconds = 0.1;     // kept before the next segment
    bool shorten_with_translator = true;
    int max_rounds = 2;
    bool even_pace = true;
};

struct TTSConfig {
    std::string provider = "mock";
    std::string openai_voice = "alloy";
    int concurrency = 5;
    TimingFitConfig fit;
};

struct SegmentMergerConfig {
    bool enabled = true;
    std::string model = "gpt-4.1-mini";
    int batch_size = 200;
    int overlap_size = 20;
    int concurrency = 3;
    double max_merge_gap_seconds = 2.0;
};

struct AudioSeparationConfig {
    std::string provider = "mock";
    std::string model = "htdemucs_ft";
    std::string device = "cpu";
};

// How long the stages keep retrying a hosted service that answers "too many requests".
struct RetryConfig {
    int max_retries_per_item = 5;
    double max_wait_seconds = 300.0;  // pauses of one job's run together
};

struct ServicesConfig {
    RetryConfig retries;
    ASRConfig asr;
    TranslationConfig translation;
    TTSConfig tts;
    SegmentMergerConfig segment_merger;
    AudioSeparationConfig audio_separation;
};

struct APIKeysConfig {
    std::string openai;
};

struct MockSegment {
    double start_time = 0.0;
    double end_time = 0.0;
    std::string text;
};

struct MockConfig {
    double delay_seconds = 1.0;
    std::vector<MockSegment> sample_segments;
};

struct Settings {
    std::string mode = "development";
    ServerConfig server;
    DatabaseConfig database;
    ProjectsConfig projects;
    HistoryConfig history;
    ServicesConfig services;
    APIKeysConfig api_keys;
    MockConfig mock;
};

// Thrown when the configuration cannot be loaded; the text names the key and the problem,
// never a value under api_keys.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The back end's root directory: the parent of the directory holding the executable.
// Default home of config/config.yaml and logs/.
std::filesystem::path backend_root_dir();

// Loads the configuration: the given file, else $SONVERO_CONFIG_PATH, else
// <root>/config/config.yaml. A missing file means all defaults. Throws ConfigError.
// Its steps (parse, placeholders, [decryption], environment overlay and checks) are declared in
// config/loader.hpp.
Settings load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);

// The loaded record, owned by the service context: loaded on first use from the given file
// (or, without one, from SONVERO_CONFIG_PATH or the shipped file), then kept.
class SettingsCache {
public:
    explicit SettingsCache(std::optional<std::filesystem::path> config_path = std::nullopt)
        : path_(std::move(config_path)) {}
    const Settings& get();  // a failed load throws and caches nothing

private:
    std::optional<std::filesystem::path> path_;
    std::optional<Settings> settings_;
};

// The settings of the service context in force.
const Settings& get_settings();

}  // namespace sonvero
