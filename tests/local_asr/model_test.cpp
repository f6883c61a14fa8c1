// The recogniser over the installed US English model, on speech made by espeak-ng.
#include "providers/local_asr/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "providers/local_asr/model_files.hpp"
#include "speech_fixture.hpp"

namespace sonvero::local_asr {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs fn and returns the text of its exception. The fixed text for no exception makes an expected
// failure that never came show up as a mismatch.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// A model folder laid out like the installed one, its files linked from it; `skip` names the
// files left out.
fs::path linked_model(const TempDir& dir, const std::string& name, const std::string& acoustic,
                      const std::string& lm, const std::string& dict, const std::set<std::string>& skip = {}) {
    // The links avoid copying the model data. An empty lm or dict leaves that file out, and skip
    // applies only to the files of the acoustic folder. A second call with the same name adds to
    // the existing folder, because create_directories accepts one that is already there.
    const fs::path source = installed_model_folder();
    const fs::path folder = dir / name;
    fs::create_directories(folder / acoustic);
    for (const auto& entry : fs::directory_iterator(source / "en-us"))
        if (!skip.count(entry.path().filename().string()))
            fs::create_symlink(entry.path(), folder / acoustic / entry.path().filename());
    if (!lm.empty()) fs::create_symlink(source / "en-us.lm.bin", folder / lm);
    if (!dict.empty()) fs::create_symlink(source / "cmudict-en-us.dict", folder / dict);
    return folder;
}

TEST(ModelFiles, ResolvesNamesAndFolders) {
    const auto installed = find_model_files("en-us");
    EXPECT_EQ(installed.acoustic_model, installed_model_folder() / "en-us");
    EXPECT_EQ(installed.language_model, installed_model_folder() / "en-us.lm.bin");  // not en-us-phone.lm.bin
    EXPECT_EQ(installed.dictionary, installed_model_folder() / "cmudict-en-us.dict");

    TempDir dir;
    const auto custom = linked_model(dir, "mine", "acoustic", "words.lm.bin", "words.dict");
    const auto files = find_model_files(custom.string());
    EXPECT_EQ(files.acoustic_model, custom / "acoustic");
    EXPECT_EQ(files.language_model, custom / "words.lm.bin");
    EXPECT_EQ(files.dictionary, custom / "words.dict");

    // Among several candidates, the ones named after the folder win.
    const auto named = linked_model(dir, "named", "named", "named.lm.bin", "cmudict-named.dict");
    // Adds a second, complete set of candidates to the same folder, so each of the three choices
    // below has a rival.
    linked_model(dir, "named", "other", "other.lm.bin", "other.dict");
    const auto preferred = find_model_files(named.string());
    EXPECT_EQ(preferred.acoustic_model, named / "named");
    EXPECT_EQ(preferred.language_model, named / "named.lm.bin");
    EXPECT_EQ(preferred.dictionary, named / "cmudict-named.dict");
}

TEST(ModelFiles, UnknownNamesAndIncompleteFolders) {
    TempDir dir;
    const auto file = dir.write("not-a-folder", "x");
    // An empty name, a missing path and a path to an ordinary file are all treated like an unknown
    // name. "en" is not accepted as a short form of en-us either.
    const std::vector<std::string> names = {"base", "", "small", "en", (dir / "missing").string(), file.string()};
    for (const auto& name : names)
        EXPECT_EQ(error_of([&] { find_model_files(name); }),
                  "Local recognition model '" + name + "' is not installed (available: en-us)");
    EXPECT_EQ(error_of([] { load_model("base"); }),
              "Local recognition model 'base' is not installed (available: en-us)");

    struct Case {
        const char* name;
        fs::path folder;
        std::string message;
    };
    // Each of the first four folders lacks exactly one thing, so the message can be tied to it.
    // Leaving out mdef makes the acoustic folder unrecognisable, although its other files are
    // there.
    const std::vector<Case> cases = {
        {"no dictionary", linked_model(dir, "nodict", "am", "a.lm.bin", ""),
         "has no pronunciation dictionary (*.dict)"},
        {"no language model", linked_model(dir, "nolm", "am", "", "a.dict"), "has no language model (*.lm.bin)"},
        {"no acoustic model", linked_model(dir, "noam", "am", "a.lm.bin", "a.dict", {"mdef"}),
         "has no acoustic model (a folder with mdef)"},
        {"no mixture weights", linked_model(dir, "nomix", "am", "a.lm.bin", "a.dict", {"sendump"}),
         "has no mixture weights (sendump or mixture_weights)"},
        {"two dictionaries", [&] {
             // The lambda is called on the spot to add a second dictionary to an otherwise
             // complete folder. Neither a.dict nor b.dict is named after the folder twodict, so no
             // preference settles the choice.
             auto f = linked_model(dir, "twodict", "am", "a.lm.bin", "a.dict");
             fs::create_symlink(installed_model_folder() / "cmudict-en-us.dict", f / "b.dict");
             return f;
         }(),
         "is ambiguous"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = error_of([&] { find_model_files(c.folder.string()); });
        // rfind with position 0 can match only at the very start, so this checks the prefix. The
        // specific reason may stand anywhere in the message.
        EXPECT_EQ(message.rfind("Local recognition model '" + c.folder.string() + "' is ", 0), 0u) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(LoadModel, DamagedModelFailsWithTheEnginesReason) {
    TempDir dir;
    // The empty language model name leaves its place free, so the next line creates a plain file
    // there and does not write through a link to the installed model. The folder then looks
    // complete by its file names, and the damage shows only when the engine loads it.
    const auto folder = linked_model(dir, "damaged", "am", "", "a.dict");
    dir.write("damaged/a.lm.bin", "not a language model");
    const std::string message = error_of([&] { load_model(folder.string()); });
    EXPECT_EQ(message.rfind("Local recognition model '" + folder.string() + "' cannot be loaded: ", 0), 0u) << message;
}

class InstalledModel : public ::testing::Test {
protected:
    // Loads the model once for all tests of the suite and keeps it as a raw pointer, freed in
    // TearDownTestSuite. Since the tests share it, a refused file or an aborted run in one of them
    // must not change what the next one hears.
    static void SetUpTestSuite() { model_ = load_model("en-us").release(); }
    static void TearDownTestSuite() {
        delete model_;
        model_ = nullptr;
    }
    static std::vector<test::TimedText> timed(const RecognitionOutput& output) {
        std::vector<test::TimedText> out;
        for (const auto& s : output.segments) out.push_back({s.start, s.end, s.text});
        return out;
    }
    static Model* model_;
};
Model* InstalledModel::model_ = nullptr;

TEST_F(InstalledModel, RecognisesTwoSentencesAtTheirTimes) {
    const auto& video = test::two_sentence_video();
    const auto output = model_->transcribe(video.wav.string(), std::nullopt);
    EXPECT_EQ(output.language, "en");
    std::string listing;
    for (const auto& s : output.segments) listing += std::to_string(s.start) + "-" + std::to_string(s.end) + " " + s.text + "\n";
    SCOPED_TRACE(listing);
    test::expect_matches_speech(timed(output), video);
    for (const auto& s : output.segments) {
        // Sphinx writes alternative pronunciations as word(2) and fillers or sentence marks in
        // angle brackets; neither may reach the text.
        EXPECT_EQ(s.text.find('('), std::string::npos);
        EXPECT_EQ(s.text.find('<'), std::string::npos);
    }

    // A folder laid out the same way is the same model.
    TempDir dir;
    const auto folder = linked_model(dir, "copy", "acoustic", "copy.lm.bin", "copy.dict");
    // The second model is a temporary that is destroyed at the end of this statement; the output
    // is returned by value and outlives it.
    const auto again = load_model(folder.string())->transcribe(video.wav.string(), "en");
    ASSERT_EQ(again.segments.size(), output.segments.size());
    for (std::size_t i = 0; i < again.segments.size(); ++i) {
        EXPECT_EQ(again.segments[i].text, output.segments[i].text);
        EXPECT_DOUBLE_EQ(again.segments[i].start, output.segments[i].start);
        EXPECT_DOUBLE_EQ(again.segments[i].end, output.segments[i].end);
    }
}

TEST_F(InstalledModel, LanguagesAndInputs) {
    TempDir dir;
    const auto silence = (dir / "silence.wav").string();
    // One second of 16 kHz mono 16-bit silence, the layout the model accepts.
    test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anullsrc=r=16000:cl=mono", "-t", "1", "-acodec", "pcm_s16le", "-y", silence});
    // No language, the code in either case and the English name all mean the same model language.
    const std::vector<std::optional<std::string>> accepted = {std::nullopt, "en", "EN", "English"};
    for (const auto& language : accepted) {
        SCOPED_TRACE(language.value_or("(none)"));
        const auto output = model_->transcribe(silence, language);
        EXPECT_EQ(output.language, "en");
        EXPECT_TRUE(output.segments.empty());
    }
    // The language is refused before the file is even read.
    for (const std::string language : {"ja", "zh", "auto", "", "eng"})
        EXPECT_EQ(error_of([&] { model_->transcribe((dir / "missing.wav").string(), language); }),
                  "Local recognition model 'en-us' supports only: en")
            << language;

    // Audio in another layout is refused, and the model keeps working afterwards.
    const auto loud = (dir / "loud.wav").string();
    test::run_tool({"espeak-ng", "-w", loud, "hello"});  // 22050 Hz
    const std::string message = error_of([&] { model_->transcribe(loud, std::nullopt); });
    EXPECT_NE(message.find("Unsupported WAV format in '" + loud + "': 22050 Hz"), std::string::npos) << message;
    const auto mp3 = (dir / "audio.mp3").string();
    test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", silence, "-y", mp3});
    // An MP3 is turned away by its container, before any question of sample rate arises.
    EXPECT_NE(error_of([&] { model_->transcribe(mp3, std::nullopt); }).find("not a RIFF/WAVE file"), std::string::npos);
    // The length of 44 is given explicitly because the header contains zero bytes, at which a
    // plain literal would end. The header announces no sample data, and that gives an empty
    // result, not an error.
    const auto empty = dir.write("empty.wav", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
    EXPECT_TRUE(model_->transcribe(empty.string(), std::nullopt).segments.empty());
    // Silence once more, after the refused files, to see that the shared model still works.
    EXPECT_TRUE(model_->transcribe(silence, std::nullopt).segments.empty());
}

TEST_F(InstalledModel, ALongFileReportsAsItGoesAndStopsWhenAborted) {
    // The two sentences six times over: about a minute of speech and pauses.
    TempDir dir;
    const auto& video = test::two_sentence_video();
    const auto long_wav = (dir / "long.wav").string();
    // stream_loop counts the extra rounds: 5 repeats after the first playing make six.
    test::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-stream_loop", "5", "-i", video.wav.string(),
                    "-acodec", "pcm_s16le", "-y", long_wav});
    // The length in seconds is the number of samples divided by the sample rate; the progress
    // reports are compared with this value.
    const double total = static_cast<double>(read_pcm16_mono_wav(long_wav).size()) / RECOGNITION_SAMPLE_RATE;
    ASSERT_GT(total, 50.0);

    std::vector<double> reported;
    DecodeControl control;
    control.progress = [&](double decoded, double length) {
        EXPECT_DOUBLE_EQ(length, total);
        reported.push_back(decoded);
    };
    const auto output = model_->transcribe(long_wav, std::nullopt, control);
    // A report every few seconds of audio, each further on, the last at the end.
    ASSERT_GE(reported.size(), 9u);
    EXPECT_LE(reported.front(), 6.0);
    for (std::size_t i = 1; i < reported.size(); ++i) {
        EXPECT_GT(reported[i], reported[i - 1]);
        // The small allowance absorbs rounding in the subtraction of two times.
        EXPECT_LE(reported[i] - reported[i - 1], 6.0 + 1e-9);
    }
    EXPECT_DOUBLE_EQ(reported.back(), total);
    // Every repetition is heard: the file is not cut into pieces that lose it.
    std::string text;
    for (const auto& s : output.segments) text += s.text + " ";
    EXPECT_GE(test::shared_words(text, video.spoken_text).size(), 3u) << text;
    // The last segment has to end within the final 10 s, so text from the early repetitions alone
    // is not enough.
    EXPECT_GE(output.segments.back().end, total - 10.0);

    // Tripped after the first report: no further utterance is decoded.
    reported.clear();
    // The token must be in control before the call. The callback captures control by reference and
    // trips this same token from inside the decoder's report.
    control.abort = AbortToken::create();
    control.progress = [&](double decoded, double) {
        reported.push_back(decoded);
        control.abort.trip();
    };
    EXPECT_THROW(model_->transcribe(long_wav, std::nullopt, control), OperationAborted);
    // Exactly one report: a second would mean that decoding went on after the trip.
    EXPECT_EQ(reported.size(), 1u);

    // The aborted run leaves nothing behind: the next one hears the file as the first did.
    const auto again = model_->transcribe(long_wav, std::nullopt);
    ASSERT_EQ(again.segments.size(), output.segments.size());
    for (std::size_t i = 0; i < again.segments.size(); ++i) EXPECT_EQ(again.segments[i].text, output.segments[i].text);
}

// Natural read speech: the LibriVox readings of pocketsphinx-testdata (71 words), each followed
// by 1 s of silence, as one file.
TEST_F(InstalledModel, ReadSpeechOfAShortFileIsHeardAsWellAsDecodedWhole) {
    const fs::path data = "/usr/share/pocketsphinx/test/data/librivox";
    ASSERT_TRUE(fs::exists(data / "transcription")) << "install pocketsphinx-testdata (scripts/install-deps.sh)";
    std::ifstream transcription(data / "transcription");
    std::vector<std::int16_t> samples;
    std::vector<std::string> reference;
    for (std::string line; std::getline(transcription, line);) {
        std::istringstream words(line);
        // Collects the spoken words only. A line like "<s> a b </s> (x)" gives a and b; the
        // sentence marks and the id in brackets are dropped.
        for (std::string w; words >> w;)
            if (w != "<s>" && w != "</s>" && w.front() != '(') reference.push_back(w);
        // The id is the text between the last pair of brackets. With "(" at 10 and ")" at 14, it
        // starts at 11 and is 14 - 10 - 1 = 3 characters long. It is also the name of the WAV
        // file.
        const std::string id = line.substr(line.rfind('(') + 1, line.rfind(')') - line.rfind('(') - 1);
        const auto reading = read_pcm16_mono_wav((data / (id + ".wav")).string());
        samples.insert(samples.end(), reading.begin(), reading.end());
        samples.insert(samples.end(), RECOGNITION_SAMPLE_RATE, 0);
    }
    // The error limit at the end is a count out of 71 words, so it means nothing for another set
    // of readings.
    ASSERT_EQ(reference.size(), 71u);
    TempDir dir;
    const auto wav = (dir / "readings.wav").string();
    {
        // The inner block closes the stream, so the file is fully written before the model opens
        // it.
        std::ofstream out(wav, std::ios::binary);
        // Writes the lowest bytes of v first, as WAV requires. 16000 is 0x3E80, so four bytes come
        // out as 80 3E 00 00.
        const auto put = [&out](std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
        out << "RIFF";
        // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and
        // 8 for the data header make 36, plus the samples.
        put(36 + data_bytes, 4);
        out << "WAVEfmt ";
        // In order: chunk size 16, PCM, one channel, 16000 samples per second, 16000 * 2 = 32000
        // bytes per second, 2 bytes per sample frame, 16 bits per sample.
        put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
        out << "data";
        put(data_bytes, 4);
        out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data_bytes));
    }

    std::vector<std::string> heard;
    // The loop binds to a member of the returned output, which keeps the whole temporary alive
    // until the loop ends.
    for (const auto& s : model_->transcribe(wav, std::nullopt).segments) {
        std::istringstream words(s.text);
        for (std::string w; words >> w;) heard.push_back(w);
    }
    // Word-level edit distance.
    std::vector<std::size_t> row(heard.size() + 1);
    // The row for no reference words: turning nothing into the first j heard words takes j
    // insertions.
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        // One row serves for the whole table. diagonal keeps the previous row's value at j - 1,
        // which has already been overwritten when it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= heard.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of a missed word, an extra word, and a match or replacement. For
            // reference "a b" and heard "a c" the row goes from 0 1 2 to 1 0 1 to 2 1 1, and its
            // last value, 1, is the single wrong word.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == heard[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    // Decoded whole, the file has 21 words wrong; cut at most 6 s apart, with the normalisation
    // measured on each utterance alone, 23.
    EXPECT_LE(row.back(), 21u);
}

}  // namespace
}  // namespace sonvero::local_asr
