/*
 * Builds one recording with its known text and scores what a recogniser heard against that text.
 * librivox_reading joins the listed WAV files into a single run of samples and a single string,
 * write_wav puts the samples into a file that can be handed to a recogniser, and word_error_rate
 * compares two texts once words_of has cut both into plain lower-case words. The functions share
 * no state; the caller carries the Reading from one to the next. The rate of 16000 samples a
 * second is fixed throughout, and nothing resamples.
 */
#pragma once
// Natural read speech for the recognition benchmarks: the five LibriVox readings of Debian's
// pocketsphinx-testdata (71 words), each followed by 1 s of digital silence, with their reference
// text; repeated to any length for the long-file figure. Word error rate as edit distance.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "providers/local_asr/wav_file.hpp"

namespace bench {

inline const char* const LIBRIVOX_DIR = "/usr/share/pocketsphinx/test/data/librivox";

struct Reading {
    std::vector<std::int16_t> samples;  // 16 kHz mono
    std::string text;
    double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// The readings in order, repeated until at least `min_seconds` long (once for 0).
inline Reading librivox_reading(double min_seconds = 0.0) {
    const std::string dir = LIBRIVOX_DIR;
    std::ifstream transcription(dir + "/transcription");
    if (!transcription)
        throw std::runtime_error(dir + "/transcription is missing: install pocketsphinx-testdata");
    // "<s> words </s> (file-id)"
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::string line; std::getline(transcription, line);) {
        const auto open = line.find("<s>");
        const auto close = line.find("</s>");
        // The search runs from the end of the line, so parentheses among the words are not taken
        // for the id.
        const auto id_open = line.rfind('(');
        const auto id_close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || id_open == std::string::npos ||
            id_close == std::string::npos || id_close < id_open)
            continue;
        // For "<s> a b </s> (x-1)" the text is " a b " and the id "x-1"; words_of drops the outer
        // spaces later.
        lines.emplace_back(line.substr(id_open + 1, id_close - id_open - 1), line.substr(open + 3, close - open - 3));
    }
    // With no lines the loop below would add nothing and never reach a positive min_seconds.
    if (lines.empty()) throw std::runtime_error(dir + "/transcription names no reading");
    std::vector<std::vector<std::int16_t>> audio;
    for (const auto& [id, text] : lines) audio.push_back(sonvero::local_asr::read_pcm16_mono_wav(dir + "/" + id + ".wav"));

    Reading out;
    // Only whole passes are added, so text and audio stay matched: passes of 30 s with a minimum
    // of 70 s give 90 s.
    do {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out.samples.insert(out.samples.end(), audio[i].begin(), audio[i].end());
            out.samples.insert(out.samples.end(), 16000, 0);
            out.text += lines[i].second + " ";
        }
    } while (out.seconds() < min_seconds);
    return out;
}

inline void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
    const auto u32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto u16 = [](std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string head = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 36 more header bytes, then the samples.
    u32(head, 36 + bytes);
    head += "WAVEfmt ";
    u32(head, 16);
    u16(head, 1);
    u16(head, 1);
    u32(head, 16000);
    u32(head, 32000);
    u16(head, 2);
    u16(head, 16);
    head += "data";
    u32(head, bytes);
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
    // The stream keeps its error state, so this one check covers a failed open as well as a failed
    // write.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word. "Don't stop-now" gives "don't", "stop", "now"; digits
    // only separate.
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    return words;
}

// Word-level edit distance of the recognised words from the spoken ones.
inline std::size_t word_errors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    // One row of the edit-distance table is enough: row[j] is the distance from the reference
    // words read so far to the first j recognised ones.
    std::vector<std::size_t> row(hypothesis.size() + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= reference.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
            const std::size_t above = row[j];
            // The choices are a missed word, an extra word, and a match or substitution. "the cat"
            // heard as "the" takes the row from 0 1 to 1 0 to 2 1, so one error.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

// Percent of the spoken words; extra recognised words can take it above 100.
inline double word_error_rate(const std::string& reference, const std::string& hypothesis) {
    const auto ref = words_of(reference);
    return ref.empty() ? 0.0 : 100.0 * static_cast<double>(word_errors(ref, words_of(hypothesis))) / static_cast<double>(ref.size());
}

}  // namespace bench
