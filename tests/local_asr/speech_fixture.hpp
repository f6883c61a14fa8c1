#pragma once
// Real speech for the recogniser tests: espeak-ng speaks two sentences, ffmpeg lays them under a
// test picture with a pause between them, and the spoken regions are measured from the audio
// the video actually carries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "providers/local_asr/wav_file.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace sonvero::test {

inline constexpr const char* FIRST_SENTENCE = "The quick brown fox jumps over the lazy dog.";
inline constexpr const char* SECOND_SENTENCE = "We are going to record a short video about cooking dinner.";
inline constexpr double LEADING_SILENCE = 1.2;
inline constexpr double SENTENCE_PAUSE = 1.5;

inline void run_tool(std::vector<std::string> args) {
    boost::asio::io_context io;
    const std::string what = args.front();
    auto result = run_on(io, run_process(std::move(args)), std::chrono::seconds(120));
    if (result.exit_code != 0) throw std::runtime_error(what + " failed: " + result.stderr_text);
}

struct Region {
    double start = 0.0;
    double end = 0.0;
};

// Stretches of 10 ms frames with a sample above -36 dBFS, joined across gaps shorter than
// 0.6 s (the gaps between words).
inline std::vector<Region> spoken_regions(const std::vector<std::int16_t>& samples, int rate = 16000) {
    const std::size_t frame = static_cast<std::size_t>(rate / 100);
    std::vector<Region> regions;
    for (std::size_t i = 0; i < samples.size(); i += frame) {
        int peak = 0;
        for (std::size_t j = i; j < std::min(samples.size(), i + frame); ++j) peak = std::max(peak, std::abs(int(samples[j])));
        if (peak < 512) continue;
        const double start = double(i) / rate, end = double(std::min(samples.size(), i + frame)) / rate;
        if (!regions.empty() && start - regions.back().end < 0.6)
            regions.back().end = end;
        else
            regions.push_back({start, end});
    }
    std::erase_if(regions, [](const Region& r) { return r.end - r.start < 0.1; });
    return regions;
}

inline std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// The spoken words that were recognised (a synthetic voice is far from perfectly recognised).
inline std::set<std::string> shared_words(const std::string& recognised, const std::string& spoken) {
    std::set<std::string> shared;
    const auto theirs = words_of(spoken);
    for (const auto& w : words_of(recognised))
        if (theirs.count(w)) shared.insert(w);
    return shared;
}

struct SpeechVideo {
    std::filesystem::path video;
    std::filesystem::path wav;  // the video's audio as the recogniser is given it
    std::vector<Region> regions;
    std::string spoken_text;
};

// Made once per test program; the files live in a temporary directory until the program ends.
inline const SpeechVideo& two_sentence_video() {
    static const std::unique_ptr<TempDir> dir = std::make_unique<TempDir>("sonvero-speech");
    static const SpeechVideo video = [] {
        SpeechVideo v;
        const auto first = (*dir / "first.wav").string(), second = (*dir / "second.wav").string();
        run_tool({"espeak-ng", "-w", first, FIRST_SENTENCE});
        run_tool({"espeak-ng", "-w", second, SECOND_SENTENCE});
        v.video = *dir / "speech.mp4";
        const std::string delay = std::to_string(int(LEADING_SILENCE * 1000));
        const std::string filter = "[1:a]aresample=16000,adelay=" + delay + ":all=1,apad=pad_dur=" +
                                   std::to_string(SENTENCE_PAUSE) + "[a0];[2:a]aresample=16000[a1];" +
                                   "[a0][a1]concat=n=2:v=0:a=1[aout]";
        run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                  "-i", first, "-i", second, "-filter_complex", filter, "-map", "0:v", "-map", "[aout]", "-shortest",
                  "-c:v", "mpeg4", "-c:a", "aac", "-y", v.video.string()});
        v.wav = *dir / "speech.wav";
        run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", v.video.string(), "-vn", "-acodec",
                  "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", v.wav.string()});
        v.regions = spoken_regions(local_asr::read_pcm16_mono_wav(v.wav.string()));
        v.spoken_text = std::string(FIRST_SENTENCE) + " " + SECOND_SENTENCE;
        return v;
    }();
    return video;
}

struct TimedText {
    double start = 0.0;
    double end = 0.0;
    std::string text;
};

// Every segment lies inside one spoken region (0.3 s of slack), none bridges the pause, each
// region is covered by a segment that starts and one that ends near its edges, and the words
// overlap what was said.
inline void expect_matches_speech(const std::vector<TimedText>& segments, const SpeechVideo& video) {
    constexpr double SLACK = 0.3;
    ASSERT_EQ(video.regions.size(), 2u) << "the generated audio should hold two spoken regions";
    ASSERT_GE(segments.size(), 2u);
    std::string all_text;
    for (const auto& s : segments) {
        SCOPED_TRACE(s.text);
        EXPECT_LT(s.start, s.end);
        const bool inside = std::any_of(video.regions.begin(), video.regions.end(), [&](const Region& r) {
            return s.start >= r.start - SLACK && s.end <= r.end + SLACK;
        });
        EXPECT_TRUE(inside) << s.start << " - " << s.end;
        all_text += s.text + " ";
    }
    for (const auto& r : video.regions) {
        SCOPED_TRACE("region " + std::to_string(r.start) + " - " + std::to_string(r.end));
        EXPECT_TRUE(std::any_of(segments.begin(), segments.end(),
                                [&](const TimedText& s) { return std::abs(s.start - r.start) <= SLACK; }));
        EXPECT_TRUE(std::any_of(segments.begin(), segments.end(),
                                [&](const TimedText& s) { return std::abs(s.end - r.end) <= SLACK; }));
    }
    EXPECT_GE(shared_words(all_text, video.spoken_text).size(), 3u) << all_text;
}

}  // namespace sonvero::test
