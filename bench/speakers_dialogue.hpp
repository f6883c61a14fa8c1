/*
 * Builds a labelled test track by synthesizing sentences in rotating voices and appending them to
 * one growing sample buffer. The buffer's length is the clock: each turn's start and end are read
 * from it before and after the speech goes in, so the pauses stay outside the spans. One noise
 * generator with a fixed seed runs through pauses and speech alike, so its sequence is the same on
 * every run.
 */
#pragma once
// Generated conversations for the speaker benchmark: turns of flite voices read one after
// another with short pauses over a faint noise floor, as one 16 kHz track with each turn's span.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "media/resampler.hpp"
#include "providers/flite/engine.hpp"

namespace bench {

// Turns past the end wrap around, so with offset 0 turn 24 reads the first sentence again. The
// one-word entries give very short segments.
inline const char* const TURNS[] = {
    "We are going to record a short video about cooking dinner.",
    "That sounds good. What do we need first?",
    "First, cut the onions and the carrots into small pieces.",
    "Then put a little oil in the pan and wait until it is hot.",
    "How long does the whole recipe take?",
    "This recipe takes about twenty minutes from start to finish.",
    "Yes.",
    "The train to the city leaves every hour from platform two.",
    "My brother works at a hospital near the river.",
    "It rained all night, but the morning was bright and warm.",
    "Can you tell me where the nearest library is?",
    "We planted tomatoes, beans and potatoes in the garden.",
    "Right.",
    "The children played football in the park after school.",
    "She reads a book every week and writes about it online.",
    "Our meeting starts at nine and ends before lunch.",
    "The museum is closed on Mondays and public holidays.",
    "He forgot his keys at home and had to call his wife.",
    "Add salt and pepper, then stir the soup for two minutes.",
    "Thank you for watching, and see you in the next video.",
    "The price of bread has gone up again this year.",
    "They travelled by car across the mountains to the coast.",
    "Water boils at one hundred degrees at sea level.",
    "I would like a cup of coffee with milk, please.",
};

struct Dialogue {
    std::vector<std::int16_t> samples;  // 16 kHz mono
    // Start and end in seconds, one pair per turn, at the same index as its entry in truth.
    std::vector<std::pair<double, double>> spans;
    std::vector<int> truth;  // index into the voices of each turn
};

// `turns` turns; turn i is spoken by voices[i % voices.size()], from sentence offset + i.
inline Dialogue dialogue(sonvero::flite::Engine& engine, const std::vector<std::string>& voices, std::size_t turns,
                         std::size_t offset = 0) {
    Dialogue out;
    std::uint32_t noise = 12345;
    const auto pause = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            noise = noise * 1664525u + 1013904223u;
            // The top 6 bits give 0 to 63, so the floor stays within -32 to 31.
            out.samples.push_back(static_cast<std::int16_t>(static_cast<int>(noise >> 26) - 32));
        }
    };
    // Half a second of noise, so the first span starts at 0.5.
    pause(8000);
    for (std::size_t i = 0; i < turns; ++i) {
        // The voice list must not be empty once there is a turn, as this divides by its size.
        const std::size_t v = i % voices.size();
        auto clip = engine.synthesize(TURNS[(offset + i) % std::size(TURNS)], voices[v], 1.0);
        std::vector<std::int16_t> at16k = clip.samples;
        if (clip.sample_rate != 16000) {
            at16k.clear();
            for (float x : sonvero::Resampler(clip.sample_rate, 16000).process(clip.samples))
                at16k.push_back(static_cast<std::int16_t>(std::clamp(std::lround(x), -32768L, 32767L)));
        }
        const double start = double(out.samples.size()) / 16000.0;
        for (auto s : at16k) {
            noise = noise * 1664525u + 1013904223u;
            // Summed as int and clamped, since 32760 + 31 would otherwise wrap to a negative
            // sample.
            out.samples.push_back(static_cast<std::int16_t>(std::clamp(int(s) + static_cast<int>(noise >> 26) - 32, -32768, 32767)));
        }
        out.spans.emplace_back(start, double(out.samples.size()) / 16000.0);
        out.truth.push_back(static_cast<int>(v));
        pause(6400);
    }
    return out;
}

}  // namespace bench
