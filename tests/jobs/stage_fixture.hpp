/*
 * Runs complete pipeline stages against the test app and reads back what they left in the
 * database. StageTest adds helpers on top of JobsTest: run_job posts a job and polls until its
 * status is final, while the database helpers run on the app's loop through app.on_loop, each with
 * a session of its own. ScriptedASR and ScriptedMerger give canned answers once a test installs
 * them with set_providers, which has to happen before the job that should use them. For progress
 * checks, trace_progress must come before the job is created; progress_trace then returns the
 * recorded values and rises_to_one judges them.
 */
#pragma once
// Whole stage runs through HTTP with fast mock providers, and injectable stand-in providers.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs_fixture.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"
#include "providers/selection.hpp"
#include "util/async_sleep.hpp"

namespace sonvero::test {

// The extra text lands directly below the services block, so lines indented by two spaces become
// further services beside segment_merger. Unindented text starts a new top-level section.
inline TestAppOptions fast_mocks(const std::string& more_yaml = "") {
    TestAppOptions o;
    o.extra_yaml = "mock:\n  delay_seconds: 0.01\nservices:\n  segment_merger:\n    enabled: false\n" + more_yaml;
    return o;
}

// A recogniser with a fixed answer; may report progress and take its time.
class ScriptedASR : public BaseASRService {
public:
    ScriptedASR(std::vector<SegmentData> segments, std::optional<std::string> language, double seconds = 0.0,
                bool report = false)
        : segments_(std::move(segments)), language_(std::move(language)), seconds_(seconds), report_(report) {}
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string, std::optional<std::string>,
                                                           std::optional<std::string>,
                                                           RecognitionProgressCallback cb) override {
        // The callbacks come before the pause, so a listener sees progress while the answer is
        // still outstanding. A caller may pass no callback, hence the second test.
        if (report_ && cb) {
            cb("start", 0.0);
            cb("audio_extracted", 90.0);
            cb("whisper_processing", 90.0);
        }
        co_await sleep_for(seconds_);
        TranscriptionResult r;
        // Copied, not moved, so one instance gives the same answer on a second call.
        r.segments = segments_;
        r.detected_language = language_;
        co_return r;
    }

private:
    std::vector<SegmentData> segments_;
    std::optional<std::string> language_;
    double seconds_;
    bool report_;
};

// A merger with a fixed answer (reported once at half way), or one that fails.
class ScriptedMerger : public BaseSegmentMerger {
public:
    explicit ScriptedMerger(std::vector<MergedSegmentData> sentences, std::string failure = "")
        : sentences_(std::move(sentences)), failure_(std::move(failure)) {}
    boost::asio::awaitable<std::vector<MergedSegmentData>> merge_segments(std::vector<SegmentData>,
                                                                          std::optional<std::string>,
                                                                          ProgressCallback progress) override {
        // An empty failure text means success. Otherwise the exception reaches the awaiting caller
        // before any progress is reported.
        if (!failure_.empty()) throw std::runtime_error(failure_);
        if (progress) co_await progress(0.5, "Merged batch 1 of 2");
        co_return sentences_;
    }

private:
    std::vector<MergedSegmentData> sentences_;
    std::string failure_;
};

class StageTest : public JobsTest {
protected:
    explicit StageTest(TestAppOptions options = fast_mocks()) : JobsTest(std::move(options)) {}

    void set_providers(ProviderOverrides o) {
        // The lambda refers to the local o, which works because on_loop hands back the lambda's
        // result and so returns after it has run.
        app.on_loop([&] {
            set_provider_overrides(o);
            return 0;
        });
    }

    // Creates the job and waits for its end.
    Job run_job(const std::string& path, const std::string& body) {
        const auto id = create(path, body);
        // EXPECT, not ASSERT, because gtest's fatal assertions cannot be used in a function that
        // returns a value. After a timeout the test is marked failed and the job is still
        // returned, in whatever state it has then.
        EXPECT_TRUE(wait_until([&] { return is_final(job(id).status); }, 30s)) << job(id).logs;
        return job(id);
    }
    Job run_job(const std::string& path, std::int64_t pid) {
        return run_job(path, R"({"project_id": )" + std::to_string(pid) + "}");
    }
    static bool is_final(const std::string& s) { return s == "done" || s == "failed" || s == "cancelled"; }

    // The pid must belong to an existing project: the lookup result is dereferenced without a
    // check.
    Project project(std::int64_t pid) {
        return app.on_loop([pid] {
            Session s = get_db();
            return *get_project(s, pid);
        });
    }
    void save_project(Project p) {
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            update_project(tx, p);
            tx.commit();
            return 0;
        });
    }
    std::vector<Segment> segments(std::int64_t pid) {
        return app.on_loop([pid] {
            Session s = get_db();
            return list_segments(s, pid);
        });
    }
    std::vector<RawSegment> raws(std::int64_t pid) {
        return app.on_loop([pid] {
            Session s = get_db();
            return list_raw_segments(s, pid);
        });
    }
    std::filesystem::path project_dir(std::int64_t pid) { return app.projects_dir() / project(pid).project_dir_name(); }

    // From now on every progress written to a job row is recorded, by a trigger in the database.
    void trace_progress() {
        app.on_loop([] {
            Session s = get_db();
            // The update trigger fires for any UPDATE of a jobs row, also one that leaves progress
            // alone, so equal values can follow each other. IF NOT EXISTS lets a test call this
            // twice.
            s.conn().exec(
                "CREATE TABLE IF NOT EXISTS progress_trace (job_id INTEGER, progress REAL);"
                "CREATE TRIGGER IF NOT EXISTS trace_progress_insert AFTER INSERT ON jobs BEGIN "
                "INSERT INTO progress_trace VALUES (new.id, new.progress); END;"
                "CREATE TRIGGER IF NOT EXISTS trace_progress_update AFTER UPDATE ON jobs BEGIN "
                "INSERT INTO progress_trace VALUES (new.id, new.progress); END;");
            return 0;
        });
    }
    // The progress values written to the job's row, in order.
    std::vector<double> progress_trace(std::int64_t job_id) {
        return app.on_loop([job_id] {
            Session s = get_db();
            // The trace table has no key of its own; SQLite's implicit rowid grows with the
            // inserts and so gives the order of writing.
            auto st = s.conn().prepare("SELECT progress FROM progress_trace WHERE job_id = ? ORDER BY rowid");
            st.bind(1, job_id);
            std::vector<double> out;
            while (st.step()) out.push_back(st.get_double(0));
            return out;
        });
    }

    // Adds segments (start, end, original text, status, translated text) in order.
    struct Row {
        double start;
        double end;
        std::string original;
        std::string status = "transcribed";
        std::string translated = "";
    };
    std::vector<std::int64_t> add_segments(std::int64_t pid, const std::vector<Row>& rows) {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<std::int64_t> ids;
            for (const Row& r : rows) {
                Segment seg;
                seg.project_id = pid;
                seg.start_time = r.start;
                seg.end_time = r.end;
                seg.original_text = r.original;
                seg.status = r.status;
                seg.translated_text = r.translated;
                insert_segment(tx, seg);
                // insert_segment fills in seg.id, so the ids come back in the order of the rows.
                ids.push_back(seg.id);
            }
            tx.commit();
            return ids;
        });
    }
    void update(Segment seg) {
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            update_segment(tx, seg);
            tx.commit();
            return 0;
        });
    }
};

// Never lower than the value before, and 1 at the end.
inline ::testing::AssertionResult rises_to_one(const std::vector<double>& trace) {
    std::string text;
    for (double v : trace) text += std::to_string(v) + " ";
    // The empty check must come first, as back() on an empty vector is undefined. The last value
    // has to be exactly 1: 0.2 0.5 0.5 1 passes, 0.5 0.99 fails here and 0.5 0.4 1 fails in the
    // loop below.
    if (trace.empty() || trace.back() != 1.0) return ::testing::AssertionFailure() << "does not end at 1: " << text;
    for (std::size_t i = 1; i < trace.size(); ++i)
        if (trace[i] < trace[i - 1]) return ::testing::AssertionFailure() << "goes back: " << text;
    return ::testing::AssertionSuccess() << text;
}

// Compares whole messages, so a line that merely contains the text does not count.
inline bool has_line(const Job& j, const std::string& message) {
    for (const auto& m : log_messages(j.logs))
        if (m == message) return true;
    return false;
}

}  // namespace sonvero::test
