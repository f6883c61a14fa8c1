#include "host/service_context.hpp"

#include <boost/asio/io_context.hpp>

#include "api/answer_cache.hpp"
#include "config/settings.hpp"
#include "history/snapshot_cache.hpp"
#include "jobs/job_manager.hpp"
#include "jobs/project_queue.hpp"
#include "providers/apertium/engine.hpp"
#include "providers/capabilities.hpp"
#include "providers/festival/engine.hpp"
#include "providers/openai/curl_runtime.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "util/context_slot.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"

namespace sonvero {

// Members end in reverse order: the loop first, then the slots, then the state.
struct ServiceContext::State {
    explicit State(std::optional<std::filesystem::path> config_path) : settings(std::move(config_path)) {}

    // First, so it goes last: a child a frame still holds is forgotten when the loop goes.
    std::shared_ptr<ChildRegistry> children = std::make_shared<ChildRegistry>();
    SettingsCache settings;
    DatabaseState database;
    JobTables jobs;
    ProjectQueue::Lines lines;
    ProviderOverrides providers;
    CapabilityCache capabilities;
    std::shared_ptr<apertium::Engines> translation_engines = std::make_shared<apertium::Engines>();
    std::shared_ptr<festival::Engines> speech_engines = std::make_shared<festival::Engines>();
    CurlRuntime curl;  // outlives the workers, which may be using it
    WorkerPool workers;
    AnswerCache answers;
    SnapshotCache snapshots;

    ContextSlot<SettingsCache>::Installed settings_slot{settings};
    ContextSlot<DatabaseState>::Installed database_slot{database};
    ContextSlot<JobTables>::Installed jobs_slot{jobs};
    ContextSlot<ProjectQueue::Lines>::Installed lines_slot{lines};
    ContextSlot<ProviderOverrides>::Installed providers_slot{providers};
    ContextSlot<CapabilityCache>::Installed capabilities_slot{capabilities};
    ContextSlot<std::shared_ptr<apertium::Engines>>::Installed translation_engines_slot{translation_engines};
    ContextSlot<std::shared_ptr<festival::Engines>>::Installed speech_engines_slot{speech_engines};
    ContextSlot<CurlRuntime>::Installed curl_slot{curl};
    ContextSlot<WorkerPool>::Installed workers_slot{workers};
    ContextSlot<AnswerCache>::Installed answers_slot{answers};
    ContextSlot<SnapshotCache>::Installed snapshots_slot{snapshots};
    ContextSlot<std::shared_ptr<ChildRegistry>>::Installed children_slot{children};

    boost::asio::io_context ioc{1};
    bool stopped = false;
};

ServiceContext::ServiceContext(std::optional<std::filesystem::path> config_path)
    : state_(std::make_unique<State>(std::move(config_path))) {}

ServiceContext::~ServiceContext() {
    try {
        stop();
    } catch (const std::exception& e) {
        get_logger("sonvero.main")->error("Stopping the service context failed: {}", e.what());
    }
}

boost::asio::io_context& ServiceContext::ioc() { return state_->ioc; }

std::shared_ptr<ChildRegistry> ServiceContext::children() const { return state_->children; }

void ServiceContext::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    JobManager::stop_all();
    // A token's kill of a child the loop waits for is posted to the loop, which may not run
    // again; and children started without a token have nothing else to end them.
    state_->children->kill_all();
    // Workers may be waiting on an engine's answer.
    state_->translation_engines->shutdown();
    state_->speech_engines->shutdown();
    state_->workers.join();
    close_db();
}

}  // namespace sonvero
