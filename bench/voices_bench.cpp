// The offline voices side by side. English: the local recogniser's word error rate on each
// engine's voices reading the same 30 sentences (an intelligibility proxy), clips per second and
// real-time factor (synthesis seconds per second of speech). Spanish: the pitch of espeak-ng's
// roles reading a paragraph, with the roles' pitch range and with the engine's flat default, as
// median and interquartile range of 40 ms frames. Catalan: festival's voice in its female roles
// against espeak-ng, clips per second, real-time factor and pitch (no Catalan recogniser is
// installed to score them).
// Usage: bench_voices [model]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/service_context.hpp"
#include "librivox.hpp"
#include "media/pcm_audio.hpp"
#include "media/pitch.hpp"
#include "media/resampler.hpp"
#include "providers/espeak/engine.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/festival/engine.hpp"
#include "providers/festival/festival_tts.hpp"
#include "providers/flite/engine.hpp"
#include "providers/flite/flite_tts.hpp"
#include "providers/local_asr/model.hpp"
#include "providers/selection.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both the text the voices read and the reference their recognised speech is scored against, so
// changing a sentence shifts every error rate and makes it incomparable with earlier figures.
const char* const ENGLISH[] = {
    "We are going to record a short video about cooking dinner.",
    "The quick brown fox jumps over the lazy dog.",
    "First, cut the onions and the carrots into small pieces.",
    "Then put a little oil in the pan and wait until it is hot.",
    "This recipe takes about twenty minutes from start to finish.",
    "Please turn off your phones before the film begins.",
    "The train to the city leaves every hour from platform two.",
    "My brother works at a hospital near the river.",
    "It rained all night, but the morning was bright and warm.",
    "Can you tell me where the nearest library is?",
    "We planted tomatoes, beans and potatoes in the garden.",
    "The children played football in the park after school.",
    "She reads a book every week and writes about it online.",
    "Our meeting starts at nine and ends before lunch.",
    "The museum is closed on Mondays and public holidays.",
    "He forgot his keys at home and had to call his wife.",
    "Add salt and pepper, then stir the soup for two minutes.",
    "The price of bread has gone up again this year.",
    "They travelled by car across the mountains to the coast.",
    "Thank you for watching, and see you in the next video.",
    "The teacher asked the students to open their books.",
    "Water boils at one hundred degrees at sea level.",
    "The shop on the corner sells fresh fruit and vegetables.",
    "I would like a cup of coffee with milk, please.",
    "The old bridge was built more than two hundred years ago.",
    "Most birds fly south when the weather gets cold.",
    "Remember to save your work before you close the program.",
    "The doctor said I should drink more water and sleep more.",
    "Our team won the last game by three points.",
    "The sun sets later in the summer than in the winter.",
};

const char* const SPANISH[] = {
    "El tiempo de hoy es bueno y vamos a dar un paseo por el parque.",
    "Esta charla trata de cómo se construye un programa que dobla vídeos sin conexión.",
    "Gracias a todos por venir.",
    "La primera parte explica el reconocimiento de voz, la segunda la traducción automática.",
    "Si tienen preguntas, pueden hacerlas al final de la presentación.",
};

const char* const CATALAN[] = {
    "Bon dia a tothom. Avui fa un dia molt bonic i anirem a passejar pel parc.",
    "Aquesta xerrada explica com es construeix un programa que dobla vÃ­deos sense connexiÃ³.",
    "GrÃ ""cies a tots per venir.",
    "La primera part explica el reconeixement de la veu, la segona la traducciÃ³ automÃ tica.",
    "Si teniu preguntes, les podeu fer al final de la presentaciÃ³.",
    "El tren cap a la ciutat surt cada hora de lâ""andana dos.",
};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Brings a clip to the 16 kHz of the track given to the recogniser; a clip already at that rate is
// returned as it is. Resampling can overshoot the input's peaks, so values are rounded and then
// clamped: 32800.2 becomes 32767 and does not wrap round to a negative sample.
std::vector<std::int16_t> to_16k(const sonvero::PcmAudio& audio) {
    if (audio.sample_rate == 16000) return audio.samples;
    const auto resampled = sonvero::Resampler(audio.sample_rate, 16000).process(audio.samples);
    std::vector<std::int16_t> out;
    out.reserve(resampled.size());
    for (float v : resampled) out.push_back(static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L)));
    return out;
}

// A row of the English table: its label and a function that turns text into a clip, so that the
// loop can time different engines in the same way.
struct Voice {
    std::string label;
    std::function<sonvero::PcmAudio(const std::string&)> speak;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string model_name = argc > 1 ? argv[1] : "en-us";
    // The worker pool festival's clips are checked on.
    sonvero::ServiceContext context;
    // The process id in the name keeps two benches running at once from overwriting each other's
    // clips.
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-voices-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto espeak = sonvero::espeak_engine();
    auto flite = sonvero::flite_engine();
    const std::string english_voice = espeak->voice_for_language("en").value_or("en");

    std::vector<Voice> voices;
    for (const char* role : {"david", "james", "mike", "sarah", "emily", "lisa"}) {
        // The lambda below keeps its own copy of this rendering and of the engine handle, since it
        // is called long after this iteration has ended.
        const sonvero::FliteRendering r = sonvero::flite_rendering(std::string(role));
        voices.push_back({std::string("flite ") + role + " (" + std::string(r.voice) + ")", [flite, r](const std::string& text) {
                              return sonvero::flite_speech(*flite, text, r, 1.0);
                          }});
    }
    for (const char* role : {"david", "sarah"}) {
        // Made only to read the settings it derives from the role. The clips come straight from
        // the engine, so the timings contain no file writing.
        const sonvero::EspeakTTSService tts(espeak, std::string(role));
        const auto settings = tts.voice();
        voices.push_back({std::string("espeak-ng ") + role, [espeak, settings, english_voice](const std::string& text) {
                              auto clip = espeak->synthesize(text, english_voice, settings, sonvero::espeak::NORMAL_RATE_WPM);
                              return sonvero::PcmAudio{clip.sample_rate, std::move(clip.samples)};
                          }});
    }

    // Loaded before any voice is timed, and shared by all of them.
    auto model = sonvero::local_asr::load_model(model_name);
    std::string reference;
    // Joined in the order they are spoken, because the score compares this text with the
    // transcript of one continuous track.
    for (const char* s : ENGLISH) reference += std::string(s) + " ";
    std::printf("English, %zu sentences, recogniser %s\n", std::size(ENGLISH), model_name.c_str());
    std::printf("%-26s %8s %10s %8s\n", "voice", "WER", "clips/s", "RTF");
    for (const auto& voice : voices) {
        // Half a second of silence at 16 kHz, before the first sentence and again after each one,
        // so that neighbouring sentences do not run together. The 30 sentences get 31 such gaps,
        // 15.5 s in all.
        std::vector<std::int16_t> track(8000, 0);
        double synthesis = 0.0, speech = 0.0;
        for (const char* sentence : ENGLISH) {
            const auto t = Clock::now();
            const sonvero::PcmAudio clip = voice.speak(sentence);
            // Only the synthesis call is inside the timed span; resampling and building the track
            // come after it.
            synthesis += since(t);
            // Counts the clip's own length and not the silence added around it, which would make
            // the real-time factor look better than it is.
            speech += clip.seconds();
            const auto at16k = to_16k(clip);
            track.insert(track.end(), at16k.begin(), at16k.end());
            track.insert(track.end(), 8000, 0);
        }
        // Each voice overwrites the same file, which is transcribed before the next voice starts.
        const auto wav = dir / "voice.wav";
        bench::write_wav(wav.string(), track);
        std::string heard;
        // The whole track is recognised in one call. The space after each segment keeps the last
        // word of one and the first of the next from merging into a single wrong word.
        for (const auto& segment : model->transcribe(wav.string(), std::string("en")).segments) heard += segment.text + " ";
        // If the 30 clips take 1.2 s to make and last 90 s, this prints 25.0 clips/s and a
        // real-time factor of 0.0133.
        std::printf("%-26s %7.1f%% %10.1f %8.4f\n", voice.label.c_str(), bench::word_error_rate(reference, heard),
                    double(std::size(ENGLISH)) / synthesis, synthesis / speech);
    }

    std::printf("\nSpanish paragraph (%zu sentences), espeak-ng pitch of voiced 40 ms frames\n", std::size(SPANISH));
    std::printf("%-10s %-16s %8s %16s %16s\n", "role", "settings", "median", "IQR", "10-90 %");
    const std::string spanish_voice = espeak->voice_for_language("es").value_or("es");
    for (const char* role : {"david", "mike", "sarah", "emily"}) {
        // The role's own settings, again read from a service that synthesises nothing itself.
        const auto shaped = sonvero::EspeakTTSService(espeak, std::string(role)).voice();
        // Differs from the role's settings in the range alone, so any difference between the
        // role's two rows comes from that one value.
        auto flat = shaped;
        flat.range = 50;
        // Two rows per role: first the flat range of 50, then the role's own range, with the
        // number in the label.
        for (const auto& [label, settings] : {std::pair{std::string("range 50"), flat},
                                              std::pair{"range " + std::to_string(shaped.range), shaped}}) {
            // The sentences are strung together and measured as one paragraph, so the quantiles
            // describe the spread over the whole reading and not an average of each sentence's
            // spread.
            std::vector<std::int16_t> all;
            int rate = 22050;
            for (const char* sentence : SPANISH) {
                auto clip = espeak->synthesize(sentence, spanish_voice, settings, sonvero::espeak::NORMAL_RATE_WPM);
                // Replaces the starting value with the rate the engine reports. The samples are
                // analysed at a single rate, so all clips of a row have to share it.
                rate = clip.sample_rate;
                all.insert(all.end(), clip.samples.begin(), clip.samples.end());
            }
            const auto f0 = sonvero::voiced_frame_f0s(all, rate);
            // Share of the frames lying below the returned pitch: q(0.5) is the median, and
            // q(0.25) to q(0.75) spans the middle half of them.
            const auto q = [&f0](double share) { return sonvero::sorted_quantile(f0, share); };
            std::printf("%-10s %-16s %6.0f Hz %7.0f-%4.0f Hz %7.0f-%4.0f Hz\n", role, label.c_str(), q(0.5), q(0.25),
                        q(0.75), q(0.1), q(0.9));
        }
    }

    std::printf("\nCatalan (%zu sentences): engines side by side, pitch of voiced 40 ms frames\n", std::size(CATALAN));
    std::printf("%-58s %10s %8s %8s %16s\n", "voice", "clips/s", "RTF", "median", "IQR");
    // Prints a row of the Catalan table for either engine. The clip rate divides the number of
    // Catalan sentences by the synthesis time, so a caller must have spoken each sentence exactly
    // once: 6 clips in 3 s give 2.0 clips/s.
    const auto report = [](const std::string& label, double synthesis, double speech, const std::vector<std::int16_t>& all,
                           int rate) {
        const auto f0 = sonvero::voiced_frame_f0s(all, rate);
        const auto q = [&f0](double share) { return sonvero::sorted_quantile(f0, share); };
        std::printf("%-58s %10.1f %8.4f %5.0f Hz %9.0f-%4.0f Hz\n", label.c_str(), double(std::size(CATALAN)) / synthesis,
                    synthesis / speech, q(0.5), q(0.25), q(0.75));
    };
    // Without the voice only a note is printed, and the espeak-ng rows still follow.
    if (const auto ona = sonvero::festival::installed_voice("ca")) {
        boost::asio::io_context io;
        // Shared by the warm-up and all the roles below, so that the start paid for by the warm-up
        // is not charged to the first role measured.
        auto engines = std::make_shared<sonvero::festival::Engines>();
        {
            // The voice's start (about a second) is paid once per service, not per clip.
            sonvero::FestivalTTSService warm(engines, std::string("sarah"));
            // The loop that follows runs one handler at a time until the clip is ready, so it does
            // not depend on the context running out of work.
            auto done = boost::asio::co_spawn(io, warm.synthesize("Hola.", "ca", (dir / "warm.wav").string()),
                                              boost::asio::use_future);
            while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
            // Rethrows a failed warm-up, so no role is measured after a start that did not work.
            done.get();
        }
        for (const char* role : {"sarah", "emily", "lisa"}) {
            sonvero::FestivalTTSService tts(engines, std::string(role));
            std::vector<std::int16_t> all;
            double synthesis = 0.0, speech = 0.0;
            int rate = 16000;
            for (const char* sentence : CATALAN) {
                const auto wav = dir / "ca.wav";
                const auto t = Clock::now();
                // The clock covers the whole service call, including the file it writes, whereas
                // the espeak-ng rows below time the engine call alone. Keep that in mind when
                // comparing the two.
                auto done = boost::asio::co_spawn(io, tts.synthesize(sentence, "ca", wav.string()), boost::asio::use_future);
                while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
                done.get();
                synthesis += since(t);
                // Read back after the clock has been stopped, since the service delivers its clip
                // as a file and the length and pitch need the samples.
                const auto clip = sonvero::read_wav_file(wav);
                speech += clip.seconds();
                rate = clip.sample_rate;
                all.insert(all.end(), clip.samples.begin(), clip.samples.end());
            }
            const auto r = sonvero::festival_rendering(std::string(role), *ona);
            report("festival " + std::string(role) + " (" + sonvero::describe_rendering(*ona, *r) + ")", synthesis, speech,
                   all, rate);
        }
        // Shut down after the last role and before espeak-ng is timed, while the io_context is
        // still alive.
        engines->shutdown();
    } else {
        std::printf("festival's Catalan voice is not installed\n");
    }
    const std::string catalan_voice = espeak->voice_for_language("ca").value_or("ca");
    for (const char* role : {"david", "sarah"}) {
        const auto settings = sonvero::EspeakTTSService(espeak, std::string(role)).voice();
        std::vector<std::int16_t> all;
        double synthesis = 0.0, speech = 0.0;
        int rate = 22050;
        for (const char* sentence : CATALAN) {
            const auto t = Clock::now();
            auto clip = espeak->synthesize(sentence, catalan_voice, settings, sonvero::espeak::NORMAL_RATE_WPM);
            synthesis += since(t);
            rate = clip.sample_rate;
            // Samples divided by the rate give seconds: 44,100 samples at 22,050 Hz are 2 s of
            // speech.
            speech += double(clip.samples.size()) / rate;
            all.insert(all.end(), clip.samples.begin(), clip.samples.end());
        }
        report(std::string("espeak-ng ") + role, synthesis, speech, all, rate);
    }
    fs::remove_all(dir);
    return 0;
}
