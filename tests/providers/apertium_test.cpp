// The offline translator: language pairs, escaping, and the persistent engine (the real
// eng-spa pair, and a scripted stand-in where the engine must misbehave).
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "providers/apertium/apertium_translation.hpp"
#include "providers/apertium/engine.hpp"
#include "providers/apertium/text.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace asio = boost::asio;
using test::TempDir;

// One translation's outcome: the text or the failure's message.
struct Outcome {
    // Set by the completion handler on success, failure and abort alike; it stays false only when
    // the deadline passes first.
    bool done = false;
    // Filled only on success, so a missing text means a failure, an abort or a translation that
    // never ended. An empty string is a valid result.
    std::optional<std::string> text;
    std::string error;
    // Kept apart from error: an aborted translation sets this flag and leaves error empty.
    bool aborted = false;
};

// Starts every translation at once (so that they share engine batches) and runs the loop until
// all have ended; `after_first` runs on the loop when the first one has ended.
std::vector<Outcome> translate_all(asio::io_context& io, apertium::Pipeline& pipeline,
                                   const std::vector<std::string>& texts, AbortToken abort = {},
                                   std::function<void()> after_first = {},
                                   std::chrono::seconds deadline_after = std::chrono::seconds(60)) {
    // Sized once and never resized, because the completion handlers write into it by index.
    std::vector<Outcome> outcomes(texts.size());
    std::size_t ended = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The calling test is not inside the loop, so no translation gets going until the loop is
        // run below. By then all the texts have been submitted, which is what lets them share
        // batches.
        asio::co_spawn(io, pipeline.translate(texts[i], abort),
                       [&outcomes, &ended, &after_first, i](std::exception_ptr e, std::string text) {
                           Outcome& o = outcomes[i];
                           o.done = true;
                           // The count reaches 1 exactly once, whether the first translation
                           // succeeded or failed. after_first runs before this outcome's text or
                           // error is stored, so it must not look at the outcomes.
                           if (++ended == 1 && after_first) after_first();
                           if (!e) {
                               o.text = std::move(text);
                               return;
                           }
                           // An exception_ptr can only be examined by rethrowing it. The abort is
                           // caught ahead of the general handler, so it sets the flag instead of
                           // becoming an error message.
                           try {
                               std::rethrow_exception(e);
                           } catch (const OperationAborted&) {
                               o.aborted = true;
                           } catch (const std::exception& failure) {
                               o.error = failure.what();
                           }
                       });
    }
    // A loop that ran out of work earlier is left stopped and would return at once from
    // run_one_for; restart clears that state and does nothing to a loop that is not stopped.
    io.restart();
    // The engine's reader keeps the loop busy: run until every translation has ended.
    const auto deadline = std::chrono::steady_clock::now() + deadline_after;
    // Each turn runs at most one handler and waits at most 100 ms, so the count and the deadline
    // are checked again even when the engine is silent.
    while (ended < texts.size() && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // translation that never ended comes back with neither text nor error.
    for (const Outcome& o : outcomes) EXPECT_TRUE(o.done) << "a translation never ended";
    return outcomes;
}

// True while a process of the group led by pid runs (zombies left for init to reap do not count).
bool group_alive(int pid) {
    // Each process has a directory in /proc named by its pid; entries whose names hold anything
    // but digits are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The process may vanish between the listing and this read. The text is then empty, no ')'
        // is found, and the entry is skipped.
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program's name stands in parentheses and may itself hold blanks or ')', so the
        // fields are counted from the last ')'. From "42 (a) b) S 1 40" this leaves " S 1 40":
        // state S, parent 1, group 40.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        int ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        if (group == pid && state != 'Z') return true;
    }
    return false;
}

// Runs a coroutine until it ends; the engine's reader would keep io.run() going forever.
void run_until_done(asio::io_context& io, asio::awaitable<void> task) {
    // Needed beside failure, because a null exception pointer alone could mean either success or
    // still running.
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    // ASSERT returns from this helper only; the calling test goes on after the recorded failure.
    ASSERT_TRUE(done);
    // The coroutine's exception surfaces in the calling test, as if it had been thrown by an
    // ordinary call.
    if (failure) std::rethrow_exception(failure);
}

TEST(ApertiumPairs, InstalledPairsAreListedFromTheModesAndAnUninstalledOneIsRefusedByName) {
    TempDir modes;
    // Only three of these names make a pair. A variant after the language code (cat_valencia), a
    // third part (en-eo-bytecode, eo-en-j) and hbs-eng are left out, as is the README written
    // below.
    for (const char* name : {"eng-spa.mode", "spa-eng.mode", "en-eo.mode", "eng-cat_valencia.mode",
                             "en-eo-bytecode.mode", "eo-en-j.mode", "hbs-eng.mode"})
        modes.write(name, "cat\n");
    modes.write("README", "not a mode");

    const auto pairs = apertium::installed_pairs(modes.path());
    std::vector<std::string> listed;
    for (const auto& p : pairs) listed.push_back(p.source + ">" + p.target + "=" + p.name());
    // Two- and three-letter codes in file names both come out as two letters, while name() keeps
    // the file's spelling. The order is fixed and is not alphabetical: en>es stands before en>eo.
    EXPECT_EQ(listed, (std::vector<std::string>{"en>es=eng-spa", "en>eo=en-eo", "es>en=spa-eng"}));

    // The region and the letter case of a request are ignored: "es-ES" and "EN" are looked up as
    // es and en, which finds spa-eng.
    EXPECT_EQ(apertium::find_pair(modes.path(), "es-ES", "EN")->name(), "spa-eng");
    // The only Catalan mode here is the valencia variant, and it must not be offered in place of
    // plain Catalan.
    EXPECT_FALSE(apertium::find_pair(modes.path(), "en", "ca"));
    // The source language has to be named; "auto" matches no pair.
    EXPECT_FALSE(apertium::find_pair(modes.path(), "auto", "es"));

    apertium::Engines engines(modes.path());
    asio::io_context io;
    // The refusal comes from the pipeline() call itself, before any engine is started or the loop
    // is run. Its list of pairs follows the order of installed_pairs.
    try {
        engines.pipeline(io.get_executor(), "en", "fr");
        FAIL() << "an uninstalled pair was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No offline translation from en to fr (installed: en→es, en→eo, es→en)");
    }
}

// Runs against the pairs installed on the machine. The message is compared in full, so one pair
// more or fewer than these eight makes the test fail.
TEST(ApertiumPairs, TheMachinesPairsAreNamedInTheError) {
    ApertiumTranslationService service(std::make_shared<apertium::Engines>());
    asio::io_context io;
    try {
        test::run_on(io, service.prepare("en", "de"));
        FAIL() << "en→de was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "No offline translation from en to de (installed: en→es, en→ca, en→gl, en→eo, es→en, ca→en, "
                     "gl→en, eo→en)");
    }
}

TEST(ApertiumText, EscapingDefusesTheStreamsSyntaxAndUnescapingDropsOnlyMarks) {
    // Each control character becomes one blank of its own and runs are not collapsed: "\r\n\t"
    // turns into three blanks, and the trailing \x01 into one.
    EXPECT_EQ(apertium::escape_segment("a\nb\r\n\tc\x01"), "a b   c ");
    // Syntax characters get a backslash, but '^' is replaced by the look-alike U+2038, which
    // restore_carets turns back after translation.
    EXPECT_EQ(apertium::escape_segment("$5/[x]^<b>@{y}\\"), "\\$5\\/\\[x\\]\u2038\\<b\\>\\@\\{y\\}\\\\");
    // '*' and '~' become blanks, and '#' gets a blank after it, so that none of them can later be
    // taken for a mark of the engine. "~ " thus adds to the three blanks before '#'.
    EXPECT_EQ(apertium::escape_segment("2*3 ~ #tag"), "2 3   # tag");
    // The length is given because a string built from the bare literal would end at the NUL.
    EXPECT_EQ(apertium::escape_segment(std::string("a\0b", 3)), "a b");
    // The Unicode line separator and the next-line control count as line breaks too, and each
    // becomes one blank.
    EXPECT_EQ(apertium::escape_segment("x\u2028y\u0085z"), "x y z");
    // A byte that is not valid UTF-8 is replaced by U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(apertium::escape_segment("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    // Noncharacters of every plane; their neighbours are kept.
    EXPECT_EQ(apertium::escape_segment("a\uFFFF\uFFFE\uFDD0\uFDEF\U0001FFFF\U0010FFFE b\uFFFD\uFDCF\uFDF0\U0001FFFD"),
              "a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD b\uFFFD\uFDCF\uFDF0\U0001FFFD");
    // Only the carets are restored at this step; the escaped dollar sign keeps its backslash,
    // which is left for unescape_translation.
    EXPECT_EQ(apertium::restore_carets("Fin \u2038 y \u2038\\$\u2038"), "Fin ^ y ^\\$^");

    // The blanks at both ends are trimmed, and the star that marks an unknown word goes while the
    // word stays.
    EXPECT_EQ(apertium::unescape_translation(" Hola *xyzzy Mundo. "), "Hola xyzzy Mundo.");
    // All three mark signs are dropped at the start of a word, also when an opening parenthesis or
    // an escaped brace comes right before them.
    EXPECT_EQ(apertium::unescape_translation("#ir y @casa (*zz) \\{*x\\}"), "ir y casa (zz) {x}");
    // The backslash tells text from marks: an escaped '@' loses the backslash and stays, where a
    // bare one before a word would be dropped.
    EXPECT_EQ(apertium::unescape_translation("bob\\@example.com cuesta \\$5.99"), "bob@example.com cuesta $5.99");
    // A mark sign before a blank is text.
    EXPECT_EQ(apertium::unescape_translation("La # 1 cosa, C# y a * b"), "La # 1 cosa, C# y a * b");
    EXPECT_EQ(apertium::unescape_translation(""), "");
    // Marks glued to what comes before: a non-ASCII blank or sign, or a word the engine ended
    // early (after a combining accent, a roman numeral, a vowel sign).
    EXPECT_EQ(apertium::unescape_translation("El\u00a0*zzqx casa"), "El\u00a0zzqx casa");
    EXPECT_EQ(apertium::unescape_translation("Un\u200b*zzqx *b \u2038*c \u00bf*d \u3000*e"),
              "Un\u200bzzqx b \u2038c \u00bfd \u3000e");
    EXPECT_EQ(apertium::unescape_translation("ae\u0301*b Un\u216b*b un\u0903*b"), "ae\u0301b Un\u216bb un\u0903b");
}

// ---- the real engine ----

class RealEngine : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the loop outlives the engines
    // and the pipeline that run on it. Each test gets its own fixture, so starts() counts that
    // test alone.
    asio::io_context io;
    apertium::Engines engines;
    std::shared_ptr<apertium::Pipeline> pipeline = engines.pipeline(io.get_executor(), "en", "es");
};

TEST_F(RealEngine, EverySegmentGetsItsOwnTranslationWhateverItHolds) {
    // The checks at the end of the test address these cases by position, so a new case belongs at
    // the end of the list.
    const std::vector<std::string> tricky = {
        "",
        "   ",
        "I saw the red\ncar yesterday.",
        "Line one.\r\nLine two.",
        "He said \"hello\" (twice) [really] {maybe} <b>bold</b>.",
        "Visit https://example.com/a/b?c=1&d=2#top today.",
        "Write to bob@example.com or @alice.",
        "It costs $5.99, 50% off, 3/4 of 1,000.",
        "Specials: \\ [ ] ^ $ / < > @ { } ~ * # |",
        "Fake marks *house #house @house.",
        "Emoji 😀 and 日本語 text.",
        std::string("Nul\0inside.", 11),
        std::string(200, 'a'),
        "The zzqxv went home.",
        "Invalid \xc3\x28 bytes.",
        ".",
    };
    // Numbered sentinels around every case: a case that split or merged segments would shift them.
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < tricky.size(); ++i) {
        texts.push_back("I have " + std::to_string(i + 10) + " dogs.");
        texts.push_back(tricky[i]);
    }
    texts.push_back("I have 99 dogs.");

    const auto out = translate_all(io, *pipeline, texts);
    ASSERT_EQ(out.size(), texts.size());
    // Every outcome is checked before the loop below dereferences any of them.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(out[i].text) << i << ": " << out[i].error;
    for (std::size_t i = 0; i < tricky.size(); ++i) {
        // If case 3 came back as two answers, its second half would land at index 8, where "Tengo
        // 14 perros." is expected, and the later sentinels would be off as well.
        EXPECT_EQ(*out[2 * i].text, "Tengo " + std::to_string(i + 10) + " perros.") << "before case " << i;
        const std::string& t = *out[2 * i + 1].text;
        // NUL ends a segment in the engine's stream, so one inside a translation would mean that
        // framing had leaked into the text.
        EXPECT_EQ(t.find('\0'), std::string::npos) << i;
        EXPECT_EQ(t.find('\n'), std::string::npos) << i;
    }
    EXPECT_EQ(*out.back().text, "Tengo 99 perros.");

    auto translation_of = [&](std::size_t case_index) { return *out[2 * case_index + 1].text; };
    // Both the empty and the blank segment give an empty translation, not a failure.
    EXPECT_EQ(translation_of(0), "");
    EXPECT_EQ(translation_of(1), "");
    EXPECT_EQ(translation_of(2), "Vi el coche rojo ayer.");
    // A '#' must be followed by a blank to be told from the engine's marks, so a URL keeps all
    // but its fragment.
    EXPECT_NE(translation_of(5).find("https://example.com/a/b?c=1&d=2#"), std::string::npos) << translation_of(5);
    EXPECT_NE(translation_of(6).find("bob@example.com"), std::string::npos) << translation_of(6);
    EXPECT_NE(translation_of(7).find("$5.99"), std::string::npos) << translation_of(7);
    EXPECT_NE(translation_of(10).find("😀"), std::string::npos) << translation_of(10);
    EXPECT_NE(translation_of(12).find(std::string(200, 'a')), std::string::npos);
    // Unknown words come without the engine's marks.
    EXPECT_EQ(translation_of(13).find('*'), std::string::npos) << translation_of(13);
    EXPECT_NE(translation_of(13).find("zzqxv"), std::string::npos) << translation_of(13);
    // This case's input has its own "*house"; a star that got through would stand right before the
    // translated word, which begins with c.
    EXPECT_EQ(translation_of(9).find("*c"), std::string::npos) << translation_of(9);
    // One start for the whole run shows that no case made the engine die and be restarted behind
    // the scenes.
    EXPECT_EQ(pipeline->starts(), 1);
}

TEST_F(RealEngine, AKilledEngineIsRestartedAndItsSegmentsTranslatedStill) {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back("The green house number " + std::to_string(i) + " is big.");
    // Started ahead of the translations so that the pid is known before the callback needs it.
    run_until_done(io, pipeline->start(AbortToken()));
    const int first_pid = pipeline->engine_pid();
    ASSERT_GT(first_pid, 0);
    // A negative pid signals the whole process group, so every program of the engine's pipeline
    // dies at once while most segments are still waiting.
    const auto out = translate_all(io, *pipeline, texts, {}, [first_pid] { ::kill(-first_pid, SIGKILL); });
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(out[i].text) << i << ": " << out[i].error;
        // The house number ties each answer to its own segment, so answers mixed up by the restart
        // would show.
        EXPECT_NE(out[i].text->find(std::to_string(i)), std::string::npos) << *out[i].text;
    }
    EXPECT_GE(pipeline->starts(), 2);
    EXPECT_NE(pipeline->engine_pid(), first_pid);
    EXPECT_FALSE(group_alive(first_pid));
}

TEST_F(RealEngine, AnAbortEndsTheTranslationsAndKillsTheEngine) {
    std::vector<std::string> texts;
    for (int i = 0; i < 2000; ++i) texts.push_back("This is a rather long sentence about the weather, number " + std::to_string(i) + ".");
    // The callback below trips its own copy of this token, and the test relies on that reaching
    // the translations, which were given other copies.
    AbortToken abort = AbortToken::create();
    run_until_done(io, pipeline->start(AbortToken()));
    const int pid = pipeline->engine_pid();
    const auto out = translate_all(io, *pipeline, texts, abort, [abort] { abort.trip(); });
    int aborted = 0;
    for (const Outcome& o : out) aborted += o.aborted ? 1 : 0;
    // The exact number depends on how many segments were answered before the token was tripped, so
    // only a majority of the 2000 is demanded.
    EXPECT_GT(aborted, 1000);
    EXPECT_FALSE(group_alive(pid));
    // The next request brings it back.
    const auto again = translate_all(io, *pipeline, {"Good morning."});
    ASSERT_TRUE(again[0].text) << again[0].error;
    EXPECT_EQ(*again[0].text, "Buenos días.");
}

// The pid of the first process in the group led by `leader` whose name is `name`; -1 if none.
int group_member(int leader, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name runs from the first '(' to the last ')', so a name that holds parentheses
        // itself is still read whole.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        int ppid = 0, group = 0;
        rest >> state >> ppid >> group;
        // Linux cuts the name in this file to 15 characters, and a longer name would never match.
        // "apertium-tagger" is exactly 15 long.
        if (group == leader && stat.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
    }
    return -1;
}

// "I have {n} dogs." as each pair says it.
struct PairCase {
    std::string target;
    // The part after the number must begin with one blank and end with one full stop, because the
    // test cuts the noun out of it by position.
    std::string before, after;  // around the number
};

class RealEnginePairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(RealEnginePairs, CharactersTheEngineCannotCarryNeitherShiftNorStallTheOtherSegments) {
    const PairCase& pair = GetParam();
    asio::io_context io;
    apertium::Engines engines;
    auto pipeline = engines.pipeline(io.get_executor(), "en", pair.target);
    std::vector<std::string> nasty = {
        "a \uFFFF b", "\uFFFF", "end \uFFFF", "\uFFFE x", "x \uFDD0 y", "x \U0001FFFF", "\U0010FFFF",
        "end ^", "^", "\\^", "^$^$", "x ^$^$ y", "^ start", "a^b", "end ^ ", "ends ^\n",
        "end \u00a0^", "two ^^", "$^", "end \\",
    };
    // Characters of every Unicode category, each in the middle, at the end, alone and inside a
    // word (a lone surrogate arrives as its bytes).
    const std::vector<std::string> categories = {
        "A", "\u00c0", "\u01c5", "\u02b0", "\u65e5", "\u05d0", "e\u0301", "\u0903", "\u20dd", "\u0663",
        "\u216b", "\u00bd", "_", "\u203f", "-", "\u2014", "(", "[", "{", "\u00ab", ")", "]", "}", "\u201c",
        "\u201d", "!", ".", "#", "*", "@", "\\", "/", "\u00bf", "\u2038", "+", "<", ">", "=", "~", "|", "\u2211",
        "$", "\u20ac", "^", "`", "\u00a8", "\u02c6", "\u00a9", "\U0001F600", "\u00a0", "\u3000", "\u2028",
        "\u2029", "\x01", "\x7f", "\u0085", "\u200b", "\ufeff", "\u00ad", "\u202e", "\xed\xa0\x80", "\ue000",
        "\U000F0000", "\U0010FFFD", "\u0378", "\uFFFE", "\uFDEF", "\U0010FFFF", "%", "&", "'", "\"", ",", ":",
        ";", "?",
    };
    // Five forms of each: for "A" they are "x A y", "end A", "A", "A start" and "aAb".
    for (const std::string& c : categories)
        for (const std::string& form : {"x " + c + " y", "end " + c, c, c + " start", "a" + c + "b"}) nasty.push_back(form);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < nasty.size(); ++i) {
        texts.push_back("I have " + std::to_string(i + 10) + " dogs.");
        texts.push_back(nasty[i]);
    }
    texts.push_back("I have 99 dogs.");
    auto expected = [&](int n) { return pair.before + std::to_string(n) + pair.after; };
    // Drops the leading blank and the final stop: " perros." has 8 characters, so 6 are taken from
    // position 1.
    const std::string word = pair.after.substr(1, pair.after.size() - 2);  // "perros"

    // Two rounds: a shift that outlived the first would show in the second.
    for (int round = 0; round < 2; ++round) {
        // The shorter deadline turns a stalled engine into a prompt failure for each round.
        const auto out = translate_all(io, *pipeline, texts, {}, {}, std::chrono::seconds(20));
        ASSERT_EQ(out.size(), texts.size());
        for (std::size_t i = 0; i < nasty.size(); ++i) {
            // value_or puts the error in place of a missing text, so a mismatch prints the reason
            // for the failure.
            EXPECT_EQ(out[2 * i].text.value_or("(failed) " + out[2 * i].error), expected(static_cast<int>(i) + 10))
                << "before case " << i << " in round " << round;
            const auto& t = out[2 * i + 1];
            EXPECT_TRUE(t.text) << "case " << i << ": " << t.error;
            if (!t.text) continue;
            // The word for "dogs" belongs to the sentinels alone; in a case's answer it means that
            // the case received its neighbour's translation.
            EXPECT_EQ(t.text->find(word), std::string::npos) << i << ": " << *t.text;
            EXPECT_EQ(t.text->find('\0'), std::string::npos) << i;
            // The input's stars never reach the engine: one here is an unknown word's mark.
            EXPECT_EQ(t.text->find('*'), std::string::npos) << i << ": " << *t.text;
            // U+2038 carries '^' through the engine, so it may come out only where the input
            // already held it.
            if (nasty[i].find("\u2038") == std::string::npos) {
                EXPECT_EQ(t.text->find("\u2038"), std::string::npos) << i << ": " << *t.text;
            }
            // The other half of that rule: a caret in the input has to reach the reader as a
            // caret.
            if (nasty[i].find('^') != std::string::npos) {
                EXPECT_NE(t.text->find('^'), std::string::npos) << i << ": " << *t.text;
            }
        }
        EXPECT_EQ(out.back().text.value_or(out.back().error), expected(99)) << "round " << round;
    }
    const auto after = translate_all(io, *pipeline, {"I have 7 dogs."});
    EXPECT_EQ(after[0].text.value_or(after[0].error), expected(7));
    EXPECT_EQ(pipeline->starts(), 1) << "nothing here should have needed a restart";
}

INSTANTIATE_TEST_SUITE_P(, RealEnginePairs,
                         ::testing::Values(PairCase{"es", "Tengo ", " perros."}, PairCase{"ca", "Tinc ", " gossos."},
                                           PairCase{"gl", "Teño ", " cans."},
                                           PairCase{"eo", "mi havas ", " hundojn."}),
                         [](const auto& info) { return info.param.target; });

TEST_F(RealEngine, OneStageKilledMidBatchCostsNoSegmentItsTranslation) {
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) texts.push_back("I have " + std::to_string(1000 + i) + " dogs.");
    // Brings the engine up first, so that the group's leader is known when the callback looks for
    // the tagger.
    run_until_done(io, pipeline->start(AbortToken()));
    const int leader = pipeline->engine_pid();
    ASSERT_GT(leader, 0);
    int killed = -1;
    const auto out = translate_all(io, *pipeline, texts, {}, [&] {
        killed = group_member(leader, "apertium-tagger");
        // The test for a positive pid matters: kill with -1 would signal every process the user is
        // allowed to signal.
        if (killed > 0) ::kill(killed, SIGKILL);
    });
    // Checked before the translations, because without a kill they would all succeed and prove
    // nothing.
    ASSERT_GT(killed, 0) << "no tagger in the engine's group";
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i].text.value_or("(failed) " + out[i].error), "Tengo " + std::to_string(1000 + i) + " perros.")
            << i;
    EXPECT_GE(pipeline->starts(), 2);
}

// ---- a scripted stand-in for the engine ----

// Answers each NUL-ended segment with it upper-cased; "POISON" makes it die as a broken engine
// does, "HANG" makes it stop answering, "SPLIT" answers in two and "MERGE" loses its end. A
// file beside it named fail-start, hang-start or slow-start spoils its start.
constexpr const char* FAKE_ENGINE = R"(#!/bin/bash
dir=$(dirname "$0")
[ -e "$dir/fail-start" ] && { echo "cannot load the pair's data" >&2; exit 1; }
[ -e "$dir/hang-start" ] && sleep 1000
[ -e "$dir/slow-start" ] && sleep 1
while IFS= read -r -d '' seg; do
  case "$seg" in
    *POISON*) echo "Malformed input stream: poisoned" >&2; exit 1;;
    *HANG*) sleep 1000;;
    *SPLIT*) printf '%s\0%s\0' "${seg^^}" "${seg^^}"; continue;;
    *MERGE*) printf '%s ' "${seg^^}"; continue;;
  esac
  printf '%s\0' "${seg^^}"
done
)";

class FakeEngine : public ::testing::Test {
protected:
    // The body runs once all members exist. The mode file has to be written before pipeline() is
    // called, since that call throws for a pair that is not installed.
    FakeEngine() {
        const auto script = dir.write("fake-engine", FAKE_ENGINE);
        ::chmod(script.c_str(), 0755);
        // The mode file holds the command line to run; the quotes keep the script's path one word
        // even if the temporary directory's name has a blank.
        dir.write("modes/eng-spa.mode", "'" + script.string() + "'\n");
        pipeline = engines.pipeline(io.get_executor(), "en", "es");
    }
    // Declared first because the engines are built from its path, and destroyed last, after
    // everything that runs the script in it.
    TempDir dir;
    asio::io_context io;
    // Built while the modes directory is still empty, so the pairs must be looked up when a
    // pipeline is asked for and not here.
    apertium::Engines engines{dir / "modes"};
    std::shared_ptr<apertium::Pipeline> pipeline;
};

// Outcomes of a start and of translations that queue behind it, all begun together.
struct StartAndQueued {
    std::optional<std::string> start_error;  // empty when the start succeeded
    // An aborted start leaves start_error empty as well, so a test that expects an abort checks
    // this flag.
    bool start_aborted = false;
    std::vector<Outcome> queued;
};

StartAndQueued start_with_queued(asio::io_context& io, apertium::Pipeline& pipeline, AbortToken start_abort,
                                 const std::vector<std::string>& texts) {
    StartAndQueued result;
    bool started = false;
    asio::co_spawn(io, pipeline.start(start_abort), [&](std::exception_ptr e) {
        started = true;
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const OperationAborted&) {
            result.start_aborted = true;
        } catch (const std::exception& failure) {
            result.start_error = failure.what();
        }
    });
    // The translations find the start under way.
    io.restart();
    // Runs what is ready without waiting, which takes the start up to its first wait. Without it
    // the translations might be the ones to begin the start, instead of queueing behind it.
    io.poll();
    // This call drives the same loop, so the start moves on meanwhile and may be over when it
    // returns; the loop below covers the case where it is not.
    result.queued = translate_all(io, pipeline, texts, {}, {}, std::chrono::seconds(15));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!started && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(started) << "the start never ended";
    return result;
}

TEST_F(FakeEngine, AStartCancelledByOneJobStillServesTheJobQueuedBehindIt) {
    dir.write("slow-start", "");
    AbortToken first_job = AbortToken::create();
    // 200 ms falls inside the one second that slow-start sleeps, so the token trips while the
    // engine is still starting.
    asio::steady_timer later(io, std::chrono::milliseconds(200));
    later.async_wait([first_job](const boost::system::error_code&) { first_job.trip(); });
    const auto run = start_with_queued(io, *pipeline, first_job, {"second job"});
    EXPECT_TRUE(run.start_aborted);
    // The first job's abort must not reach the job behind it, which never held that token.
    EXPECT_EQ(run.queued[0].text.value_or(run.queued[0].error), "SECOND JOB");
}

TEST_F(FakeEngine, AStartThatFailsTwiceFailsEveryoneWaitingAndALaterRequestTriesAgain) {
    dir.write("fail-start", "");
    const auto run = start_with_queued(io, *pipeline, AbortToken(), {"one", "two"});
    const std::string reason = "The offline translation engine eng-spa stopped at start: cannot load the pair's data";
    EXPECT_EQ(run.start_error.value_or("(started)"), reason);
    // Those who waited get the same message as the start itself, which ends with the line the
    // script wrote to stderr.
    for (const Outcome& o : run.queued) EXPECT_EQ(o.error, reason);
    // One failed start is followed by one more try, and the start and both translations share
    // those two instead of each making their own.
    EXPECT_EQ(pipeline->starts(), 2);

    // With the file gone the script starts normally. The earlier failure must not be remembered,
    // or the next request would fail without a try.
    std::filesystem::remove(dir / "fail-start");
    const auto out = translate_all(io, *pipeline, {"three"});
    EXPECT_EQ(out[0].text.value_or(out[0].error), "THREE");
}

TEST_F(FakeEngine, AnEngineThatNeverFinishesStartingIsKilledAndEveryoneWaitingFails) {
    dir.write("hang-start", "");
    // The limit holds for the start too. Two tries take about 600 ms, far below the 15 seconds the
    // helper waits.
    pipeline->set_answer_timeout(std::chrono::milliseconds(300));
    const auto run = start_with_queued(io, *pipeline, AbortToken(), {"one"});
    const std::string reason = "The offline translation engine eng-spa stopped at start: no answer within 300 ms";
    EXPECT_EQ(run.start_error.value_or("(started)"), reason);
    EXPECT_EQ(run.queued[0].error, reason);
    EXPECT_EQ(pipeline->starts(), 2);
    // -1 stands for no running engine: the hung one has been let go after the second try.
    EXPECT_EQ(pipeline->engine_pid(), -1);
}

TEST_F(FakeEngine, ASilentEngineIsKilledAndOnlyTheSegmentThatHangsItFails) {
    pipeline->set_answer_timeout(std::chrono::milliseconds(300));
    // The script handles segments in order, so "two" sits unanswered behind "HANG" and can only be
    // translated by an engine started afterwards.
    const auto out = translate_all(io, *pipeline, {"one", "HANG", "two"}, {}, {}, std::chrono::seconds(15));
    EXPECT_EQ(out[0].text.value_or(out[0].error), "ONE");
    EXPECT_EQ(out[1].error, "Offline translation failed for this segment: no answer within 300 ms");
    EXPECT_EQ(out[2].text.value_or(out[2].error), "TWO");
    const auto after = translate_all(io, *pipeline, {"three"});
    EXPECT_EQ(after[0].text.value_or(after[0].error), "THREE");
}

TEST_F(FakeEngine, AnswersThatSplitOrMergeSegmentsAreNeverHandedOut) {
    // "MERGE" prints its text without the closing NUL, which leaves the batch an answer short; the
    // limit keeps any wait for that answer brief.
    pipeline->set_answer_timeout(std::chrono::milliseconds(300));
    const std::vector<std::string> texts = {"one", "SPLIT it", "two", "MERGE it", "three", "four"};
    // Answers handed out merely by order would go wrong here: "SPLIT it" yields two, so "two"
    // would receive the second of them, and "MERGE it" runs into the answer for "three".
    const auto out = translate_all(io, *pipeline, texts, {}, {}, std::chrono::seconds(15));
    for (std::size_t i : {0, 2, 4, 5}) {
        std::string upper = texts[i];
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may have.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(out[i].text.value_or(out[i].error), upper);
    }
    const std::string reason = "Offline translation failed for this segment: the engine's answers did not match the segments";
    EXPECT_EQ(out[1].error, reason);
    EXPECT_EQ(out[3].error, reason);
    const auto after = translate_all(io, *pipeline, {"five"});
    EXPECT_EQ(after[0].text.value_or(after[0].error), "FIVE");
}

TEST_F(FakeEngine, ASegmentThatKillsTheEngineFailsAloneAndTheOthersAreTranslated) {
    const auto out = translate_all(io, *pipeline, {"one", "two", "POISON", "three", "four"});
    // All four are checked first, since the lines below dereference them.
    ASSERT_TRUE(out[0].text && out[1].text && out[3].text && out[4].text);
    EXPECT_EQ(*out[0].text, "ONE");
    EXPECT_EQ(*out[1].text, "TWO");
    EXPECT_EQ(*out[3].text, "THREE");
    EXPECT_EQ(*out[4].text, "FOUR");
    EXPECT_FALSE(out[2].text);
    // The part after the colon is what the script wrote to stderr before it exited.
    EXPECT_EQ(out[2].error, "Offline translation failed for this segment: Malformed input stream: poisoned");
    // Started once, again for the retry of the poisoned segment, and again after it.
    EXPECT_EQ(pipeline->starts(), 3);
}

TEST_F(FakeEngine, AnAbortEndsAWaitForAnEngineThatNeverAnswers) {
    AbortToken abort = AbortToken::create();
    // Uses the same token as the translations, not yet tripped, and makes the pid available for
    // the check at the end.
    run_until_done(io, pipeline->start(abort));
    const int pid = pipeline->engine_pid();
    // This test leaves the answer timeout at its default, so it is the token that has to end the
    // wait.
    asio::steady_timer later(io, std::chrono::milliseconds(200));
    later.async_wait([abort](const boost::system::error_code&) { abort.trip(); });
    const auto out = translate_all(io, *pipeline, {"fine", "HANG", "never"}, abort);
    // Answered before "HANG" was read, so it is delivered although the rest of its batch never is.
    EXPECT_EQ(*out[0].text, "FINE");
    EXPECT_TRUE(out[1].aborted);
    // "never" was queued behind the hanging segment and ends the same way, without having been
    // answered.
    EXPECT_TRUE(out[2].aborted);
    // The whole group is gone, the sleeping program included.
    EXPECT_FALSE(group_alive(pid));
}

TEST_F(FakeEngine, AShutDownEndsWaitingRequestsAndRefusesNewOnes) {
    asio::steady_timer later(io, std::chrono::milliseconds(200));
    // The shutdown runs on the loop while "HANG" is being worked on and "later" waits behind it;
    // both must end as aborted, not as failed.
    later.async_wait([this](const boost::system::error_code&) { engines.shutdown(); });
    const auto out = translate_all(io, *pipeline, {"HANG", "later"});
    EXPECT_TRUE(out[0].aborted);
    EXPECT_TRUE(out[1].aborted);
    // The pair is still installed, so this refusal comes from the shutdown and not from the lookup
    // of the pair.
    EXPECT_THROW(engines.pipeline(io.get_executor(), "en", "es"), OperationAborted);
}

}  // namespace
}  // namespace sonvero
