// Speaker detection on generated and natural speech: the share of segments labelled right after
// the best one-to-one matching of found to true speakers, the number of speakers found and their
// gender, on a female/male dialogue (flite slt and rms), a dialogue of two male voices (rms and
// awb), one natural reader (Debian's LibriVox files in ~3 s pieces), and the CPU seconds an hour
// of dialogue costs (features and clustering, one thread).
// Usage: bench_speakers [turns]

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "librivox.hpp"
#include "providers/flite/engine.hpp"
#include "speakers/clustering.hpp"
#include "speakers/features.hpp"
#include "speakers_dialogue.hpp"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<sonvero::speakers::SegmentVoice> voices_of(const std::vector<std::int16_t>& samples,
                                                       const std::vector<std::pair<double, double>>& spans) {
    sonvero::speakers::FeatureExtractor extractor;
    std::vector<sonvero::speakers::SegmentVoice> out;
    for (const auto& [start, end] : spans) {
        const auto a = std::min(samples.size(), static_cast<std::size_t>(start * 16000.0));
        const auto b = std::min(samples.size(), static_cast<std::size_t>(end * 16000.0));
        out.push_back({start, end, extractor.extract(samples.data() + a, b - a)});
    }
    return out;
}

// Share of segments right under the best one-to-one matching of found labels to true ones.
double accuracy(const std::vector<int>& found, const std::vector<int>& truth) {
    const int k = std::max(*std::max_element(found.begin(), found.end()), 0) + 1;
    const int t = *std::max_element(truth.begin(), truth.end()) + 1;
    std::vector<int> perm(static_cast<std::size_t>(std::max(k, t)));
    std::iota(perm.begin(), perm.end(), 0);
    std::size_t best = 0;
    do {
        std::size_t right = 0;
        for (std::size_t i = 0; i < found.size(); ++i)
            if (found[i] >= 0 && perm[static_cast<std::size_t>(found[i])] == truth[i]) ++right;
        best = std::max(best, right);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return 100.0 * double(best) / double(found.size());
}

void report(const char* name, const std::vector<sonvero::speakers::SegmentVoice>& voices, const std::vector<int>& truth) {
    const auto d = sonvero::speakers::diarize(voices);
    std::printf("%-34s %4zu segments  %6.1f %% right  %zu found:", name, voices.size(), accuracy(d.labels, truth),
                d.speakers.size());
    for (const auto& s : d.speakers)
        std::printf("  %s %.0f Hz", sonvero::speakers::gender_of(s).c_str(), s.pitch_median);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t turns = argc > 1 ? std::stoul(argv[1]) : 20;
    sonvero::flite::Engine engine;

    const auto mixed = bench::dialogue(engine, {"slt", "rms"}, turns);
    report("female/male (slt, rms)", voices_of(mixed.samples, mixed.spans), mixed.truth);
    const auto male = bench::dialogue(engine, {"rms", "awb"}, turns);
    report("two male (rms, awb)", voices_of(male.samples, male.spans), male.truth);
    const auto three = bench::dialogue(engine, {"slt", "rms", "awb"}, turns);
    report("three (slt, rms, awb)", voices_of(three.samples, three.spans), three.truth);
    const auto one = bench::dialogue(engine, {"rms"}, turns);
    report("one generated reader (rms)", voices_of(one.samples, one.spans), one.truth);

    // Natural speech: each reading cut at its pauses into pieces of about 3 s.
    const auto reading = bench::librivox_reading();
    std::vector<std::pair<double, double>> pieces;
    const double total = reading.seconds();
    for (double at = 0.0; at + 1.0 < total; at += 3.0) pieces.emplace_back(at, std::min(total, at + 3.0));
    report("one natural reader (LibriVox)", voices_of(reading.samples, pieces), std::vector<int>(pieces.size(), 0));

    // An hour of dialogue: the female/male conversation repeated.
    std::vector<std::int16_t> hour;
    std::vector<std::pair<double, double>> spans;
    const double length = double(mixed.samples.size()) / 16000.0;
    for (std::size_t r = 0; double(hour.size()) < 3600.0 * 16000.0; ++r) {
        hour.insert(hour.end(), mixed.samples.begin(), mixed.samples.end());
        for (const auto& [a, b] : mixed.spans) spans.emplace_back(a + double(r) * length, b + double(r) * length);
    }
    const double before = cpu_seconds();
    const auto voices = voices_of(hour, spans);
    const double features = cpu_seconds() - before;
    const auto d = sonvero::speakers::diarize(voices);
    const double all = cpu_seconds() - before;
    std::printf("an hour (%.0f s, %zu segments): %.2f CPU s features + %.2f CPU s clustering; %zu found\n",
                double(hour.size()) / 16000.0, spans.size(), features, all - features, d.speakers.size());
    return 0;
}
