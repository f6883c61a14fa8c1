// The render's ffmpeg/ffprobe command lines and filter graphs, as data.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/ffmpeg_commands.hpp"

using namespace sonvero;
using Args = std::vector<std::string>;

TEST(RenderCommands, GainStepsAreThreeDecibels) {
    const std::pair<int, int> cases[] = {{-2, -6}, {-1, -3}, {0, 0}, {1, 3}, {2, 6}};
    for (const auto& [gain, db] : cases) EXPECT_EQ(gain_to_db(gain), db) << gain;
}

// Covers how the background path, mix_original and the gains choose the filter graph. The paths
// needn't exist, since only the argument list is compared, in full and in order.
TEST(RenderCommands, CombineCases) {
    struct Case {
        std::string name;
        std::optional<std::string> bg;
        bool mix_original;
        int vocal_gain, bg_gain;
        CombineCase kind;
        Args command;
        std::string log_line;
    };
    const Args head{"ffmpeg", "-y", "-i", "/v/in.mp4"};
    // Appends to the arguments shared by the cases; the video is input 0 in each of them.
    auto cat = [&head](const Args& rest) {
        Args a = head;
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    // A background file wins over mix_original, as the second case shows. Without one, bg_gain has
    // no effect: it is 2 in "own sound" and appears nowhere. Only the replacing cases use
    // -shortest. normalize=0 stops amix from scaling its inputs down, so the levels set by the
    // volume filters hold. A speech gain of 0 becomes anull when mixing, because the graph still
    // needs a [vocal] label.
    const std::vector<Case> cases = {
        {"background, no gains", "/p/bg.wav", false, 0, 0, CombineCase::Background,
         cat({"-i", "/p/bg.wav", "-i", "/t/d.wav", "-filter_complex",
              "[1:a]volume=1.0[bg];[2:a]anull[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]", "-map", "0:v",
              "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio + background music (vocal_gain=0, bg_gain=0) -> /o/dubbed.mp4"},
        {"background, speech up, background down", "/p/bg.wav", true, 2, -2, CombineCase::Background,
         cat({"-i", "/p/bg.wav", "-i", "/t/d.wav", "-filter_complex",
              "[1:a]volume=1.0,volume=-6dB[bg];[2:a]volume=6dB[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]",
              "-map", "0:v", "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio + background music (vocal_gain=2, bg_gain=-2) -> /o/dubbed.mp4"},
        {"own sound", std::nullopt, true, 1, 2, CombineCase::OwnSound,
         cat({"-i", "/t/d.wav", "-filter_complex",
              "[0:a]volume=0.2[orig];[1:a]volume=3dB[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]", "-map",
              "0:v", "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio + original audio (vocal_gain=1) -> /o/dubbed.mp4"},
        {"replace with gain", std::nullopt, false, -1, 2, CombineCase::ReplaceWithGain,
         cat({"-i", "/t/d.wav", "-filter_complex", "[1:a]volume=-3dB[out]", "-map", "0:v", "-map", "[out]", "-c:v",
              "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio (replace original, vocal_gain=-1) -> /o/dubbed.mp4"},
        {"replace", std::nullopt, false, 0, -1, CombineCase::Replace,
         cat({"-i", "/t/d.wav", "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
              "-shortest", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio (replace original, vocal_gain=0) -> /o/dubbed.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CombineRequest r;
        r.video_path = "/v/in.mp4";
        r.dubbed_audio = "/t/d.wav";
        r.output_path = "/o/dubbed.mp4";
        r.bg_audio_path = c.bg;
        r.mix_original = c.mix_original;
        r.vocal_gain = c.vocal_gain;
        r.bg_gain = c.bg_gain;
        const CombinePlan plan = plan_combine(r);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.command, c.command);
        EXPECT_EQ(plan.log_line, c.log_line);
    }
}

// Raw samples carry no header, so ffmpeg must be told format, rate and channel count. Those
// options have to stand before the "-i" they describe; placed later they would apply to another
// file.
TEST(RenderCommands, TheDubbedTrackCanComeThroughStandardInput) {
    CombineRequest r;
    r.video_path = "/v/in.mp4";
    r.dubbed_audio = STDIN_INPUT;
    r.dubbed_input_options = raw_track_input_options();
    r.output_path = "/o/dubbed.mp4";
    EXPECT_EQ(plan_combine(r).command,
              (Args{"ffmpeg", "-y", "-i", "/v/in.mp4", "-f", "s16le", "-ar", "44100", "-ac", "2", "-i", "pipe:0", "-map",
                    "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", "/o/dubbed.mp4"}));
    // Adding a background shifts the speech from input 1 to input 2, and its raw format options
    // must move along with it.
    r.bg_audio_path = "/p/bg.wav";
    EXPECT_EQ(plan_combine(r).command.at(13), "pipe:0");  // the background stays input 1, the speech input 2
    // -vn leaves out pictures such as cover art embedded in an audio file. Clips come out mono,
    // while the raw track above has two channels, both at 44100 Hz.
    EXPECT_EQ(clip_to_wav_command("/c/1.mp3", "/t/1.wav"),
              (Args{"ffmpeg", "-y", "-i", "/c/1.mp3", "-vn", "-ac", "1", "-ar", "44100", "-c:a", "pcm_s16le", "/t/1.wav"}));
}

// A level is written with the fewest digits that read back to the same double: 0.35 stays "0.35"
// and one third takes sixteen digits. Fixed precision would either round it or add noise digits.
TEST(RenderCommands, LevelsUseTheShortestExactDecimal) {
    CombineRequest r;
    r.video_path = "v";
    r.dubbed_audio = "d";
    r.output_path = "o";
    r.bg_audio_path = "b";
    r.bg_volume = 0.35;
    r.bg_gain = -1;
    // Argument 9 is the graph, after the program, -y, three "-i" pairs and -filter_complex. A gain
    // of -1 is a second volume filter of -3 dB behind the 0.35, so the two multiply.
    EXPECT_EQ(plan_combine(r).command.at(9),
              "[1:a]volume=0.35,volume=-3dB[bg];[2:a]anull[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]");
    // The background must go first, since it would take precedence over mix_original. With one
    // input fewer, the graph moves from argument 9 to 7.
    r.bg_audio_path.reset();
    r.mix_original = true;
    r.original_volume = 1.0 / 3.0;
    EXPECT_EQ(plan_combine(r).command.at(7),
              "[0:a]volume=0.3333333333333333[orig];[1:a]anull[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]");
}

TEST(RenderCommands, ProbeAndCopyCommands) {
    // The path with a blank stays one argument without quotes, as the list is not shell text. The
    // output options leave just the bare number, which is what parse_duration_output accepts.
    EXPECT_EQ(probe_duration_command("/v/a b.mp4"),
              (Args{"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", "/v/a b.mp4"}));
    // The source's own subtitle streams never come along.
    EXPECT_EQ(copy_video_command("/v/a b.mp4", "/o/dubbed.mp4"),
              (Args{"ffmpeg", "-y", "-i", "/v/a b.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c:v", "copy", "-c:a",
                    "copy", "/o/dubbed.mp4"}));
}

TEST(RenderCommands, LanguageCodesForTracks) {
    // Region and script parts after "-" or "_" are cut off and case is ignored, so "pt-BR" gives
    // "por". Three-letter codes pass through. Whatever can't be mapped becomes "und", the standard
    // code for undetermined, so a track still gets a valid tag.
    const std::pair<const char*, const char*> cases[] = {
        {"es", "spa"}, {"en", "eng"}, {"ca", "cat"}, {"eo", "epo"}, {"gl", "glg"}, {"fr", "fra"},
        {"de", "deu"}, {"zh", "zho"}, {"ja", "jpn"}, {"pt-BR", "por"}, {"zh_Hans", "zho"}, {"EN", "eng"},
        {"spa", "spa"},  // already three letters
        {"yue", "yue"}, {"auto", "und"}, {"", "und"}, {"xx", "und"}, {"e1", "und"}, {"-", "und"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(iso639_2_code(code), expected) << code;
    EXPECT_EQ(language_display_name("es"), "Spanish");
    EXPECT_EQ(language_display_name("en-GB"), "English");
    // A display name has no counterpart to "und": an unknown language gives nullopt.
    EXPECT_EQ(language_display_name("auto"), std::nullopt);
}

TEST(RenderCommands, FilterValuesSurviveBothParsers) {
    // ffmpeg unescapes a value twice, once for the filter graph and once for the filter's options.
    // A backslash therefore needs four: the first pass leaves two, the second one. A comma matters
    // only to the graph and takes a single backslash, while a colon matters to the options and
    // takes two, so that one reaches the second pass. "=" inside a value needs none.
    const std::pair<const char*, const char*> cases[] = {
        {"/p/a.srt", "/p/a.srt"},
        {"/p/my video/a.srt", R"(/p/my\\\ video/a.srt)"},
        {"/p/it's/a.srt", R"(/p/it\\\'s/a.srt)"},
        {"C:/x", R"(C\\:/x)"},
        {"/p/a,b;c/[1]/a.srt", R"(/p/a\,b\;c/\[1\]/a.srt)"},
        {R"(/p/back\slash)", R"(/p/back\\\\slash)"},
        {"A=1,B=2", R"(A=1\,B=2)"},
    };
    for (const auto& [value, escaped] : cases) EXPECT_EQ(escape_filter_value(value), escaped) << value;
    // Only the beginning is compared, which leaves the font size and later style settings free to
    // change. The style's own blank and comma must be escaped like those of a path.
    EXPECT_EQ(burn_subtitles_filter("/o/.pending-subtitles.srt").rfind(
                  R"(subtitles=filename=/o/.pending-subtitles.srt:force_style=FontName=DejaVu\\\ Sans\,FontSize=)", 0),
              0u);
}

TEST(RenderCommands, SubtitleTracksAndBurningInTheCommands) {
    SubtitleOptions subs;
    // The second track has an empty title and isn't the default, so it should get neither title
    // nor handler_name, and its disposition is set to 0 explicitly.
    subs.tracks = {SubtitleTrack{"/o/s.srt", "spa", "Spanish", true}, SubtitleTrack{"/o/o.srt", "eng", "", false}};
    // These numbers count subtitle tracks in the output, so they stay 0 and 1 however many sound
    // inputs come before; only the -map numbers shift. The list can therefore be reused for the
    // other commands below.
    const Args track_codecs{"-c:s",
                            "mov_text",
                            "-metadata:s:s:0",
                            "language=spa",
                            "-metadata:s:s:0",
                            "title=Spanish",
                            "-metadata:s:s:0",
                            "handler_name=Spanish",
                            "-disposition:s:0",
                            "default",
                            "-metadata:s:s:1",
                            "language=eng",
                            "-disposition:s:1",
                            "0"};
    auto with = [](Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    CombineRequest r;
    r.video_path = "/v/in.mp4";
    r.dubbed_audio = STDIN_INPUT;
    r.output_path = "/o/dubbed.mp4";
    r.subtitles = subs;
    r.duration = 12.5;
    // Subtitle inputs follow the sound's; a time limit replaces -shortest, which would stop at a cue's end.
    EXPECT_EQ(plan_combine(r).command,
              with(with(Args{"ffmpeg", "-y", "-i", "/v/in.mp4", "-i", "pipe:0", "-i", "/o/s.srt", "-i", "/o/o.srt",
                             "-map", "0:v", "-map", "1:a", "-map", "2:0", "-map", "3:0", "-c:v", "copy", "-c:a", "aac",
                             "-b:a", "192k"},
                        track_codecs),
                   Args{"-t", "12.5", "/o/dubbed.mp4"}));
    r.bg_audio_path = "/p/bg.wav";
    const Args background = plan_combine(r).command;
    // Skips the four leading arguments and takes the four input pairs. The order gives the numbers
    // used by -map: video 0, background 1, speech 2, subtitles 3 and 4.
    EXPECT_EQ(Args(background.begin() + 4, background.begin() + 12),
              (Args{"-i", "/p/bg.wav", "-i", "pipe:0", "-i", "/o/s.srt", "-i", "/o/o.srt"}));
    // Searching for the whole list in one piece also proves that its arguments are adjacent and in
    // order, which separate lookups would not.
    EXPECT_NE(std::search(background.begin(), background.end(), track_codecs.begin(), track_codecs.end()),
              background.end());
    const Args maps{"-map", "0:v", "-map", "[out]", "-map", "3:0", "-map", "4:0"};
    EXPECT_NE(std::search(background.begin(), background.end(), maps.begin(), maps.end()), background.end());

    // Burnt in: the picture is re-encoded through the filter; the soft tracks stay.
    subs.burn_path = "/o/s.srt";
    r.bg_audio_path.reset();
    r.subtitles = subs;
    const Args burnt = plan_combine(r).command;
    // A filtered picture can't be stream-copied, so -vf brings a full set of encoder settings.
    // Passthrough keeps the source's frame timing instead of repeating or dropping frames.
    const Args video{"-vf", burn_subtitles_filter("/o/s.srt"), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                     "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-c:a", "aac"};
    EXPECT_NE(std::search(burnt.begin(), burnt.end(), video.begin(), video.end()), burnt.end());
    // No stream may be copied here: the picture is re-encoded and the speech goes to AAC. The
    // single -c:s below shows that burning in doesn't remove the selectable tracks.
    EXPECT_EQ(std::count(burnt.begin(), burnt.end(), "copy"), 0);
    EXPECT_EQ(std::count(burnt.begin(), burnt.end(), "-c:s"), 1);

    // No clip: the source's sound is copied with the tracks.
    subs.codec = subtitle_codec_for("/o/x.mkv");
    // The subtitle files are inputs 1 and 2 here, as there is no speech input. Only the picture is
    // re-encoded; the sound is still copied. The subtitle codec follows the container, so element
    // 1 of the shared list, the value after -c:s, changes to "srt" for Matroska.
    EXPECT_EQ(copy_video_command("/v/in.mp4", "/o/x.mkv", subs),
              with(with(Args{"ffmpeg", "-y", "-i", "/v/in.mp4", "-i", "/o/s.srt", "-i", "/o/o.srt", "-map", "0:v:0",
                             "-map", "0:a:0?", "-map", "1:0", "-map", "2:0", "-vf", burn_subtitles_filter("/o/s.srt"), "-c:v", "libx264", "-preset",
                             "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-c:a",
                             "copy"},
                        [&] {
                            Args a = track_codecs;
                            a[1] = "srt";
                            return a;
                        }()),
                   Args{"/o/x.mkv"}));
    // The codec is chosen by the last extension alone: the leading dot of a pending file's name
    // doesn't confuse it, and capitals are accepted.
    EXPECT_EQ(subtitle_codec_for("/o/.pending-dubbed.mp4"), "mov_text");
    EXPECT_EQ(subtitle_codec_for("/o/a.MOV"), "mov_text");
    EXPECT_EQ(subtitle_codec_for("/o/a.webm"), "webvtt");
}

TEST(RenderCommands, DurationOutputMustBeAFiniteNumber) {
    EXPECT_DOUBLE_EQ(parse_duration_output("12.000000\n"), 12.0);
    EXPECT_DOUBLE_EQ(parse_duration_output("  125.458 \r\n"), 125.458);
    // The whole trimmed text must be one number, so "12.5s" and two lines are refused instead of
    // being read up to the first odd character. "nan" and "inf" are valid to C's number parsing
    // and need a check of their own, since they would spoil later time arithmetic.
    for (const char* bad : {"N/A\n", "", "\n", "12.5s", "nan", "inf", "1.0\n2.0\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_duration_output(bad), std::runtime_error);
    }
    // The loop above already proves that this input throws, so the block only has to compare the
    // message. It quotes the output without its newline, which keeps the error on one line.
    try {
        parse_duration_output("N/A\n");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid video duration from ffprobe: 'N/A'");
    }
}
