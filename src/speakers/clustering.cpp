#include "speakers/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "speakers/features.hpp"

namespace sonvero::speakers {

namespace {

// Calibrated on generated dialogue and read speech (bench_speakers): two segments of one voice
// lie below this distance, two voices above it.
constexpr double MERGE_DISTANCE = 0.7;
// Weights of the spread and pitch terms against the mean timbre. One voice's pitch wanders by
// 15 % between sentences, so only what is beyond that counts, in units of 15 %.
constexpr double SPREAD_WEIGHT = 0.5;
constexpr double PITCH_WEIGHT = 0.5;
constexpr double PITCH_UNIT = 0.15;
constexpr double PITCH_SLACK = 0.15;
// A voice heard for less than this many voiced frames in all is an outlier of another one.
constexpr int MIN_SPEAKER_FRAMES = 150;
constexpr int MIN_PITCHED_FRAMES = 10;
// Clustered segments on each side that a short one is compared with.
constexpr std::ptrdiff_t NEIGHBOURS = 3;
constexpr double MALE_BELOW_HZ = 160.0;

struct Point {
    std::vector<double> mean;
    std::vector<double> spread;
    double log_pitch = 0.0;  // weighted by pitch_weight
    double pitch_weight = 0.0;
    double frames = 0.0;
};

Point point_of(const VoiceModel& m) {
    Point p{m.mfcc_mean, m.mfcc_spread, 0.0, 0.0, double(m.frames)};
    if (m.pitch_median > 0.0) p.log_pitch = std::log(m.pitch_median), p.pitch_weight = double(m.frames);
    return p;
}

Point point_of(const VoiceFeatures& f) {
    Point p{f.mfcc_mean, f.mfcc_spread, 0.0, 0.0, double(f.voiced_frames)};
    if (f.pitched_frames >= MIN_PITCHED_FRAMES && f.pitch_median > 0.0)
        p.log_pitch = std::log(f.pitch_median), p.pitch_weight = double(f.voiced_frames);
    return p;
}

void absorb(Point& into, const Point& other) {
    const double total = into.frames + other.frames;
    if (total <= 0.0) return;
    for (std::size_t k = 0; k < into.mean.size(); ++k) {
        into.mean[k] = (into.mean[k] * into.frames + other.mean[k] * other.frames) / total;
        into.spread[k] = (into.spread[k] * into.frames + other.spread[k] * other.frames) / total;
    }
    const double pitched = into.pitch_weight + other.pitch_weight;
    if (pitched > 0.0)
        into.log_pitch = (into.log_pitch * into.pitch_weight + other.log_pitch * other.pitch_weight) / pitched;
    into.pitch_weight = pitched;
    into.frames = total;
}

// The typical within-segment spread of each coefficient: the recording's own unit of timbre.
std::vector<double> scale_of(const std::vector<Point>& points) {
    std::vector<double> scale(MFCC_COUNT, 0.0);
    double frames = 0.0;
    for (const auto& p : points) {
        for (std::size_t k = 0; k < MFCC_COUNT; ++k) scale[k] += p.spread[k] * p.spread[k] * p.frames;
        frames += p.frames;
    }
    for (auto& s : scale) s = frames > 0.0 ? std::max(1e-3, std::sqrt(s / frames)) : 1.0;
    return scale;
}

double distance(const Point& a, const Point& b, const std::vector<double>& scale) {
    double dm = 0.0, ds = 0.0;
    for (std::size_t k = 0; k < MFCC_COUNT; ++k) {
        const double m = (a.mean[k] - b.mean[k]) / scale[k];
        const double s = (a.spread[k] - b.spread[k]) / scale[k];
        dm += m * m, ds += s * s;
    }
    double d2 = (dm + SPREAD_WEIGHT * ds) / double(MFCC_COUNT);
    if (a.pitch_weight > 0.0 && b.pitch_weight > 0.0) {
        const double p = std::max(0.0, std::abs(a.log_pitch - b.log_pitch) - PITCH_SLACK) / PITCH_UNIT;
        d2 += PITCH_WEIGHT * p * p;
    }
    return std::sqrt(d2);
}

VoiceModel model_of(const Point& p) {
    VoiceModel m{p.mean, p.spread, p.pitch_weight > 0.0 ? std::exp(p.log_pitch) : 0.0, static_cast<int>(p.frames)};
    return m;
}

}  // namespace

Diarization diarize(const std::vector<SegmentVoice>& segments) {
    const std::size_t n = segments.size();
    Diarization out;
    out.labels.assign(n, -1);

    std::vector<std::size_t> members;  // the segments clustered on their own figures
    std::vector<Point> points;
    for (std::size_t i = 0; i < n; ++i) {
        if (!reliable(segments[i].features)) continue;
        members.push_back(i);
        points.push_back(point_of(segments[i].features));
    }
    if (points.empty()) {
        // Nothing long enough: one voice at most, on whatever was heard at all.
        bool heard = false;
        Point all{std::vector<double>(MFCC_COUNT, 0.0), std::vector<double>(MFCC_COUNT, 0.0), 0.0, 0.0, 0.0};
        for (std::size_t i = 0; i < n; ++i)
            if (segments[i].features.voiced_frames > 0) {
                out.labels[i] = 0, heard = true;
                absorb(all, point_of(segments[i].features));
            }
        if (heard) out.speakers.push_back(model_of(all));
        return out;
    }
    const auto scale = scale_of(points);

    // Centroid linkage with each cluster's nearest other cluster cached.
    const std::size_t m = points.size();
    std::vector<std::size_t> owner(m);  // cluster of each point
    for (std::size_t i = 0; i < m; ++i) owner[i] = i;
    std::vector<bool> alive(m, true);
    std::vector<double> nearest_d(m, std::numeric_limits<double>::infinity());
    std::vector<std::size_t> nearest(m, m);
    std::vector<Point> clusters = points;
    const auto refresh = [&](std::size_t i) {
        nearest_d[i] = std::numeric_limits<double>::infinity();
        nearest[i] = m;
        for (std::size_t j = 0; j < m; ++j) {
            if (j == i || !alive[j]) continue;
            const double d = distance(clusters[i], clusters[j], scale);
            if (d < nearest_d[i]) nearest_d[i] = d, nearest[i] = j;
        }
    };
    for (std::size_t i = 0; i < m; ++i) refresh(i);
    for (;;) {
        std::size_t a = m;
        for (std::size_t i = 0; i < m; ++i)
            if (alive[i] && nearest[i] < m && (a == m || nearest_d[i] < nearest_d[a])) a = i;
        if (a == m || nearest_d[a] > MERGE_DISTANCE) break;
        const std::size_t b = nearest[a];
        absorb(clusters[a], clusters[b]);
        alive[b] = false;
        for (auto& o : owner)
            if (o == b) o = a;
        for (std::size_t i = 0; i < m; ++i) {
            if (!alive[i]) continue;
            if (i == a || nearest[i] == a || nearest[i] == b) {
                refresh(i);
            } else {
                const double d = distance(clusters[i], clusters[a], scale);
                if (d < nearest_d[i]) nearest_d[i] = d, nearest[i] = a;
            }
        }
    }

    // Voices heard too briefly join the nearest voice that was not.
    std::vector<std::size_t> big;
    for (std::size_t i = 0; i < m; ++i)
        if (alive[i] && clusters[i].frames >= MIN_SPEAKER_FRAMES) big.push_back(i);
    if (big.empty()) {
        std::size_t largest = m;
        for (std::size_t i = 0; i < m; ++i)
            if (alive[i] && (largest == m || clusters[i].frames > clusters[largest].frames)) largest = i;
        big.push_back(largest);
    }
    for (std::size_t i = 0; i < m; ++i) {
        if (std::find(big.begin(), big.end(), owner[i]) != big.end()) continue;
        std::size_t best = big.front();
        double best_d = std::numeric_limits<double>::infinity();
        for (auto c : big) {
            const double d = distance(points[i], clusters[c], scale);
            if (d < best_d) best_d = d, best = c;
        }
        owner[i] = best;
    }

    // Labels in order of first appearance; models from the final members.
    std::vector<int> label_of_cluster(m, -1);
    std::vector<Point> models;
    for (std::size_t i = 0; i < m; ++i) {
        auto& label = label_of_cluster[owner[i]];
        if (label < 0) {
            label = static_cast<int>(models.size());
            models.push_back(points[i]);
        } else {
            absorb(models[static_cast<std::size_t>(label)], points[i]);
        }
        out.labels[members[i]] = label;
    }

    // Short segments: the speaker of the most similar of the nearest clustered segments in time
    // (a few each side, since turns alternate). A segment where nothing was heard has none.
    for (std::size_t i = 0; i < n; ++i) {
        if (out.labels[i] >= 0 || reliable(segments[i].features) || segments[i].features.voiced_frames == 0) continue;
        const auto after = std::lower_bound(members.begin(), members.end(), i);
        const auto first = after - std::min<std::ptrdiff_t>(NEIGHBOURS, after - members.begin());
        const auto last = after + std::min<std::ptrdiff_t>(NEIGHBOURS, members.end() - after);
        if (first == last) continue;
        const auto& f = segments[i].features;
        const Point p = point_of(f);
        std::size_t pick = members.size();
        double best = std::numeric_limits<double>::infinity();
        for (auto it = first; it != last; ++it) {
            const double d = distance(p, point_of(segments[*it].features), scale);
            if (d < best) best = d, pick = *it;
        }
        out.labels[i] = out.labels[pick];
    }

    for (const auto& p : models) out.speakers.push_back(model_of(p));
    return out;
}

std::vector<int> match_known(const std::vector<VoiceModel>& found, const std::vector<VoiceModel>& known) {
    std::vector<int> match(found.size(), -1);
    if (found.empty() || known.empty()) return match;
    std::vector<Point> a, b;
    for (const auto& f : found) a.push_back(point_of(f));
    for (const auto& k : known) b.push_back(point_of(k));
    const auto scale = scale_of(a);
    struct Pair {
        double d;
        std::size_t i, j;
    };
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (b[j].mean.size() != MFCC_COUNT || b[j].spread.size() != MFCC_COUNT) continue;
            const double d = distance(a[i], b[j], scale);
            if (d <= MERGE_DISTANCE) pairs.push_back({d, i, j});
        }
    std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.d < y.d; });
    std::vector<bool> taken(b.size(), false);
    for (const auto& p : pairs) {
        if (match[p.i] >= 0 || taken[p.j]) continue;
        match[p.i] = static_cast<int>(p.j);
        taken[p.j] = true;
    }
    return match;
}

std::string gender_of(const VoiceModel& model) {
    if (model.pitch_median <= 0.0) return "";
    return model.pitch_median < MALE_BELOW_HZ ? "male" : "female";
}

}  // namespace sonvero::speakers
