// The translation stage end to end with the mock and stand-in translators.

#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "providers/apertium/engine.hpp"
#include "storage/write_transaction.hpp"
#include "stage_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/fake_openai.hpp"

using namespace sonvero;
using namespace sonvero::test;

namespace {

// What a stand-in translator was asked, shared with the test thread.
struct TranslatorLog {
    // Translators write on the app's loop while the test thread reads, so both sides take this
    // lock.
    std::mutex mutex;
    // Keyed by text, so a test that checks budgets needs distinct texts. The optional keeps no
    // budget apart from a budget of 0.
    std::map<std::string, std::optional<int>> budgets;  // text -> max_chars
    std::map<std::string, int> calls;
};

// Answers "<text>!" (or always the empty text), refuses each text's first attempt with a 429
// when asked, fails a text holding "FAIL", and takes its time.
class StandInTranslator : public BaseTranslationService {
public:
    // The log is shared through a pointer because the factory makes a new translator on each call;
    // the attempt counts have to outlive any one of them.
    StandInTranslator(std::shared_ptr<TranslatorLog> log, bool empty, bool rate_limit_first, double seconds)
        : log_(std::move(log)), empty_(empty), rate_limit_first_(rate_limit_first), seconds_(seconds) {}
    boost::asio::awaitable<std::string> translate(std::string text, std::string, std::string,
                                                  std::optional<int> max_chars) override {
        int attempt;
        {
            // The lock ends with this block, before the co_await. Held across the pause, it would
            // block another translation on the same loop that needs it.
            std::lock_guard lock(log_->mutex);
            log_->budgets[text] = max_chars;
            attempt = ++log_->calls[text];
        }
        co_await sleep_for(seconds_);
        // A plain runtime_error carries nothing but its text, so the words are what lets the
        // caller tell a rate limit from another failure.
        if (rate_limit_first_ && attempt == 1) throw std::runtime_error("Error code: 429 - Rate limit reached");
        if (text.find("FAIL") != std::string::npos)
            throw std::runtime_error("Offline translation failed for this segment: the engine stopped");
        co_return empty_ ? std::string() : text + "!";
    }

private:
    std::shared_ptr<TranslatorLog> log_;
    bool empty_, rate_limit_first_;
    double seconds_;
};

}  // namespace

class TranslateStageTest : public StageTest {
protected:
    // add_project takes the target language alone, so source language and status are written in a
    // second step. Tests use the starting status to see whether the job moved the project on.
    std::int64_t project_in(const std::string& source, const std::string& target) {
        const auto pid = add_project(target);
        Project p = project(pid);
        p.source_language = source;
        p.status = "transcribed";
        save_project(p);
        return pid;
    }
    std::shared_ptr<TranslatorLog> stand_in(bool empty = false, bool rate_limit_first = false, double seconds = 0.0) {
        auto log = std::make_shared<TranslatorLog>();
        ProviderOverrides o;
        // Captured by value: the factory can run after this function has returned, and each
        // translator it makes writes to the same returned log.
        o.translation = [=] { return std::make_unique<StandInTranslator>(log, empty, rate_limit_first, seconds); };
        set_providers(o);
        return log;
    }
};

// Of five segments three are to be translated: the fourth has no text and the fifth is already
// translated, so both are passed over and the counts speak of 3.
TEST_F(TranslateStageTest, MockTranslationIntoChineseFillsTranscribedSegmentsOnly) {
    const auto pid = project_in("en", "zh");
    const auto ids = add_segments(pid, {{0.0, 3.5, "Hello, welcome to this video."},
                                        {3.5, 7.2, "Today we will learn about AI dubbing."},
                                        {7.2, 12.0, "Let's get started with the demonstration."},
                                        {12.0, 13.0, ""},
                                        {13.0, 14.0, "Kept as it is", "translated", "Schon fertig"}});
    const Job j = run_job("translate", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    const auto segs = segments(pid);
    const std::vector<std::string> texts{"你好，欢迎观看这个视频。", "今天我们将学习AI配音技术。", "让我们开始演示吧。"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(segs[i].translated_text, texts[i]);
        EXPECT_EQ(segs[i].status, "translated");
    }
    EXPECT_EQ(segs[3].status, "transcribed");
    EXPECT_EQ(segs[3].translated_text, "");
    EXPECT_EQ(segs[4].translated_text, "Schon fertig");
    EXPECT_EQ(project(pid).status, "translated");
    const auto lines = log_messages(j.logs);
    // The whole log is compared, so an added, missing or reordered line fails the test. The
    // concurrency of 5 is not set by this fixture's options.
    const std::vector<std::string> expected{"Starting TRANSLATE job", "Translating 3 segments (concurrency: 5)...",
                                            "Translating with the mock translator (en to zh)",
                                            "Translated 3/3 segments successfully",
                                            "Translation completed successfully", "Job completed successfully"};
    EXPECT_EQ(lines, expected);
    // The progress line goes to the app's log; the exact comparison above shows that it stays out
    // of the job's own.
    EXPECT_NE(app.read_log().find("Translation progress: 3/3 = 100.0%, job.id=" + std::to_string(j.id)),
              std::string::npos);
}

// The budget is duration * 15 rounded down: 0.9 s gives 13.5 and so 13, 2.5 s gives 37.5 and so
// 37. A segment without length gets a budget of 0, not an absent one, and the segment with no text
// is not sent at all.
TEST_F(TranslateStageTest, EachSegmentCarriesABudgetOfFifteenCharactersPerSecond) {
    auto log = stand_in();
    const auto pid = project_in("en", "de");
    add_segments(pid, {{1.0, 1.9, "short"}, {2.0, 2.0, "instant"}, {3.0, 5.5, "longer"}, {6.0, 7.0, ""}});
    ASSERT_EQ(run_job("translate", pid).status, "done");
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->budgets, (std::map<std::string, std::optional<int>>{{"short", 13}, {"instant", 0}, {"longer", 37}}));
}

TEST_F(TranslateStageTest, SameLanguageCopiesWithoutAProvider) {
    // Installed to prove that it is not asked: its log must still be empty at the end.
    auto log = stand_in();
    const auto pid = project_in("en", "en");
    add_segments(pid, {{0.0, 1.0, "one"}, {1.0, 2.0, "two"}});
    const Job j = run_job("translate", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    for (const Segment& s : segments(pid)) {
        EXPECT_EQ(s.translated_text, s.original_text);
        EXPECT_EQ(s.status, "translated");
    }
    EXPECT_EQ(project(pid).status, "translated");
    EXPECT_TRUE(has_line(j, "Source and target language are the same (en) - copying original text...")) << j.logs;
    EXPECT_TRUE(has_line(j, "Copied 2 segments (no translation needed)"));
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->calls.empty());
}

// Two ways to have nothing to do, with different messages: no segments at all, and segments that
// are translated or have no text. Both jobs end as done, and in the second the project keeps its
// status of transcribed although its one segment with text is translated.
TEST_F(TranslateStageTest, NothingToDoLeavesTheProjectAsItIs) {
    const auto empty = project_in("en", "zh");
    Job j = run_job("translate", empty);
    EXPECT_EQ(j.status, "done");
    EXPECT_EQ(log_messages(j.logs),
              (std::vector<std::string>{"Starting TRANSLATE job", "No segments to translate", "Job completed successfully"}));

    const auto pid = project_in("en", "zh");
    add_segments(pid, {{0.0, 1.0, "one", "translated", "eins"}, {1.0, 2.0, "", "transcribed"}});
    j = run_job("translate", pid);
    EXPECT_EQ(j.status, "done");
    EXPECT_TRUE(has_line(j, "All segments already translated - nothing to do")) << j.logs;
    EXPECT_EQ(project(pid).status, "transcribed");
}

// An empty answer counts as a failed request. With no success at all the job fails, but after the
// summary line, and progress is already at 1 because both requests have been made.
TEST_F(TranslateStageTest, EmptyAnswersEverywhereFailTheJobAfterTheSummary) {
    stand_in(/*empty=*/true);
    const auto pid = project_in("en", "zh");
    add_segments(pid, {{0.0, 1.0, "one"}, {1.0, 2.0, "two"}});
    const Job j = run_job("translate", pid);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "All 2 translation requests failed. Check server logs for details.");
    EXPECT_DOUBLE_EQ(j.progress, 1.0);
    EXPECT_TRUE(has_line(j, "Translated 0/2 segments successfully")) << j.logs;
    for (const Segment& s : segments(pid)) EXPECT_EQ(s.status, "transcribed");
    EXPECT_EQ(project(pid).status, "transcribed");
}

// Some successes are enough for the job to end as done. The two failures share one log line, which
// names them by database id and gives the reason, and their segments keep the status that a later
// run picks up.
TEST_F(TranslateStageTest, SegmentsThatFailAreNamedInTheLogAndLeftForTheNextRun) {
    stand_in();
    const auto pid = project_in("en", "zh");
    const auto ids = add_segments(pid, {{0.0, 1.0, "one"}, {1.0, 2.0, "FAIL two"}, {2.0, 3.0, "three"},
                                        {3.0, 4.0, "FAIL four"}});
    const Job j = run_job("translate", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Not translated: segments " + std::to_string(ids[1]) + ", " + std::to_string(ids[3]) +
                                ": Offline translation failed for this segment: the engine stopped"))
        << j.logs;
    EXPECT_TRUE(has_line(j, "Translated 2/4 segments successfully")) << j.logs;
    const auto segs = segments(pid);
    EXPECT_EQ(segs[0].translated_text, "one!");
    for (std::size_t i : {1, 3}) {
        EXPECT_EQ(segs[i].status, "transcribed");
        EXPECT_EQ(segs[i].translated_text, "");
    }
}

class TranslateWithConcurrencyFourTest : public StageTest {
protected:
    TranslateWithConcurrencyFourTest()
        : StageTest(fast_mocks("  translation:\n    concurrency: 4\n")) {}
};

// Slow by nature: the executor pauses 2 seconds after the refused batch.
TEST_F(TranslateWithConcurrencyFourTest, RateLimitedRequestsAreRetriedAndTheReductionIsLogged) {
    auto log = std::make_shared<TranslatorLog>();
    ProviderOverrides o;
    o.translation = [=] { return std::make_unique<StandInTranslator>(log, false, true, 0.0); };
    set_providers(o);
    const auto pid = add_project("zh");
    // Distinct texts matter, as attempts are counted by text: two equal ones would share a count
    // and one would not be refused.
    add_segments(pid, {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}, {2.0, 3.0, "c"}});
    const Job j = run_job("translate", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Concurrency was reduced to 2 due to rate limits")) << j.logs;
    EXPECT_TRUE(has_line(j, "Translated 3/3 segments successfully"));
    for (const Segment& s : segments(pid)) EXPECT_EQ(s.translated_text, s.original_text + "!");
}

class HostedTranslateTest : public StageTest {
protected:
    HostedTranslateTest() : StageTest(hosted()) {}
    // Static because it supplies the base class's constructor argument, when no member of this
    // class exists yet.
    static TestAppOptions hosted() {
        TestAppOptions o;
        // The executor's own pause (2 s) is already past this budget: a 429 is not retried.
        o.extra_yaml = "api_keys:\n  openai: sk-test\nmock:\n  delay_seconds: 0.01\nservices:\n"
                       "  segment_merger:\n    enabled: false\n  translation:\n    provider: openai\n"
                       "  retries:\n    max_retries_per_item: 3\n    max_wait_seconds: 1\n";
        return o;
    }
    // Must be declared before env, whose initialiser asks it for the address. Members are built in
    // this order and destroyed in reverse, so the server is still there when env goes.
    FakeOpenAI api;
    EnvGuard env{{"OPENAI_BASE_URL", api.base_url()}};
};

TEST_F(HostedTranslateTest, AServiceThatKeepsRefusingEndsTheJobWithAReasonTheUserCanActOn) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string error;
    };
    // The first and third replies share status 429, and the error code decides: an exhausted quota
    // is reported as such, the other as a rate limit. Status 401 with its code becomes a refused
    // key.
    const std::vector<Case> cases = {
        {"no quota", FakeReply::json(429, {{"error", {{"type", "insufficient_quota"}, {"code", "insufficient_quota"}}}}),
         "The OpenAI account has no quota left"},
        {"key refused", FakeReply::json(401, {{"error", {{"code", "invalid_api_key"}}}}), "The OpenAI API key was refused"},
        {"always too many requests", FakeReply::json(429, {{"error", {{"code", "rate_limit_exceeded"}}}}),
         "All 3 translation requests failed: the translation service kept refusing them for rate limits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.set_handler([reply = c.reply](const FakeRequest&) { return reply; });
        // The fake server lives for the whole test and its request list grows from case to case,
        // so the limit of 3 applies to the difference.
        const std::size_t before = api.requests().size();
        const auto pid = add_project("zh");
        add_segments(pid, {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}, {2.0, 3.0, "c"}});
        const Job j = run_job("translate", pid);
        EXPECT_EQ(j.status, "failed") << j.logs;
        EXPECT_EQ(j.error_message.value_or(""), c.error);
        // One request per segment at most: nothing was retried in a loop.
        EXPECT_LE(api.requests().size() - before, 3u);
        for (const Segment& s : segments(pid)) EXPECT_EQ(s.translated_text, "");
    }
}

TEST_F(TranslateStageTest, CancellingARunningJobDropsItsTranslations) {
    // One second for each answer leaves time to cancel while the requests are still under way.
    stand_in(false, false, 1.0);
    const auto pid = project_in("en", "zh");
    const auto ids = add_segments(pid, {{0.0, 1.0, "one"}, {1.0, 2.0, "two"}});
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        for (auto id : ids) {
            auto seg = *get_segment(s, id);
            // Set by hand, so the check at the end shows that a cancelled job leaves no such mark
            // on its segments.
            seg.processing_status = "translating";
            update_segment(tx, seg);
        }
        tx.commit();
        return 0;
    });
    const auto id = create("translate", R"({"project_id": )" + std::to_string(pid) + "}");
    // This line appears once the stage has begun, so the cancel meets a running job and not a
    // queued one.
    ASSERT_TRUE(wait_until([&] { return job(id).logs.find("Translating 2 segments") != std::string::npos; }, 20s));
    EXPECT_EQ(app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "").status, 200);
    // The reply to the cancel may come before the job has stopped, so its final status is waited
    // for.
    ASSERT_TRUE(wait_until([&] { return is_final(job(id).status); }, 20s));
    EXPECT_EQ(job(id).status, "cancelled");
    for (const Segment& s : segments(pid)) {
        EXPECT_EQ(s.status, "transcribed");
        EXPECT_EQ(s.translated_text, "");
        EXPECT_FALSE(s.processing_status.has_value());
    }
    EXPECT_EQ(project(pid).status, "transcribed");
}

class OfflineTranslateTest : public StageTest {
protected:
    OfflineTranslateTest() : StageTest(fast_mocks("  translation:\n    provider: apertium\n")) {}
    // Segments lie end to end, 3 s each: the third runs from 6 to 9. Status and translated text
    // come from the defaults of Row, so they count as untranslated.
    std::int64_t project_with(const std::string& target, const std::vector<std::string>& texts) {
        const auto pid = add_project(target);
        Project p = project(pid);
        p.source_language = "en";
        p.status = "transcribed";
        save_project(p);
        std::vector<Row> rows;
        for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back({i * 3.0, i * 3.0 + 3.0, texts[i]});
        add_segments(pid, rows);
        return pid;
    }
};

TEST_F(OfflineTranslateTest, EnglishToSpanishOnTheRealEngineWhichLaterJobsReuse) {
    const auto first = project_with("es", {"Good morning.", "I saw the red car yesterday.", "The zzqxv is here."});
    const Job j = run_job("translate", first);
    ASSERT_EQ(j.status, "done") << j.logs << j.error_message.value_or("");
    EXPECT_TRUE(has_line(j, "Translating with the offline Apertium engine (en to es)")) << j.logs;
    const auto segs = segments(first);
    EXPECT_EQ(segs[0].translated_text, "Buenos días.");
    EXPECT_EQ(segs[1].translated_text, "Vi el coche rojo ayer.");
    // The third sentence holds a made-up word. Apertium marks words it does not know with an
    // asterisk, which must not reach the translated text.
    EXPECT_EQ(segs[2].translated_text.find('*'), std::string::npos) << segs[2].translated_text;
    for (const Segment& s : segs) EXPECT_EQ(s.status, "translated");

    const auto second = project_with("es", {"Thank you very much."});
    ASSERT_EQ(run_job("translate", second).status, "done");
    EXPECT_EQ(segments(second)[0].translated_text, "Muchas gracias.");
    const int starts = app.on_loop([] {
        // The call wants an executor, but this context is never run: the test just reads the start
        // count of the pipeline the two jobs used.
        boost::asio::io_context unused;
        return apertium::service_engines()->pipeline(unused.get_executor(), "en", "es")->starts();
    });
    EXPECT_EQ(starts, 1) << "the second job started the engine again";
}

TEST_F(OfflineTranslateTest, SegmentsTheEngineCannotCarryLeaveTheOthersTheirOwnTranslations) {
    // The characters ^ and $ delimit words in Apertium's stream format and U+FFFF is a
    // noncharacter, so these segments could throw a shared stream out of step. The numbers 10, 11
    // and 12 tell the neighbours apart: a shifted answer would put a wrong number into a segment.
    // For the third and fifth, no exact text is expected.
    const auto pid = project_with("es", {"I have 10 dogs.", "end ^", "a \uFFFF b", "I have 11 dogs.", "^$^$",
                                         "I have 12 dogs."});
    const Job j = run_job("translate", pid);
    ASSERT_EQ(j.status, "done") << j.logs << j.error_message.value_or("");
    EXPECT_TRUE(has_line(j, "Translated 6/6 segments successfully")) << j.logs;
    const auto segs = segments(pid);
    EXPECT_EQ(segs[0].translated_text, "Tengo 10 perros.");
    EXPECT_EQ(segs[1].translated_text, "Fin ^");
    EXPECT_EQ(segs[3].translated_text, "Tengo 11 perros.");
    EXPECT_EQ(segs[5].translated_text, "Tengo 12 perros.");
}

TEST_F(OfflineTranslateTest, AnUninstalledPairIsRefusedNamingTheInstalledPairs) {
    const auto pid = project_with("de", {"Good morning."});
    // Posted directly, as no job is expected: the pair is checked when the request comes in, and
    // the refusal is the HTTP answer itself.
    const auto refused = app.post("/api/v1/jobs/translate", R"({"project_id": )" + std::to_string(pid) + "}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["detail"],
              "No offline translation from en to de (installed: en→es, en→ca, en→gl, en→eo, es→en, ca→en, gl→en, "
              "eo→en)");
    // The refusal leaves no job row for the project, and the segment stays as it was.
    EXPECT_TRUE(app.get("/api/v1/jobs/project/" + std::to_string(pid)).json().empty());
    EXPECT_EQ(segments(pid)[0].translated_text, "");
    EXPECT_EQ(segments(pid)[0].status, "transcribed");
}
