/*
 * Checks how named settings become a run configuration, or a refusal that names the variable at
 * fault. A test puts its settings in a map and describes an invented machine in a FakeHost; read()
 * hands both to host::read_run_config as callbacks, so neither the real environment nor the real
 * sound devices decide the outcome. The result holds either a config or an error, and the tests
 * assert which one before they look inside. Syntax that needs no host is tested directly on
 * parse_input, parse_sb and parse_pas. The file and trace tests do touch the disk: they work in
 * the temporary directory, run the sox program for sound files and remove what they made.
 */
#include "platform/host/config.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

#include "platform/host/boot.h"
#include "platform/host/machine_builder.h"

namespace {

using host::SourceSpec;
using Kind = host::SourceSpec::Kind;

struct FakeHost {
    std::vector<std::string> devices;
    bool display = false;
    int device_asks = 0;
    host::HostProbe probe() {
        return host::HostProbe{[this] {
                                   // Counted so that a test can prove the device list was not
                                   // asked for at all.
                                   ++device_asks;
                                   return devices;
                               },
                               [this] { return display; }};
    }
};

// Compares field by field and gives a single yes or no, so a failure does not tell which field
// differs. A field that is not listed here can differ without any test noticing.
bool same_pas(const pc::PasConfig& a, const pc::PasConfig& b) {
    return a.card_present == b.card_present && a.base == b.base && a.dma == b.dma &&
           a.irq == b.irq && a.board_version == b.board_version &&
           a.version_writable == b.version_writable && a.feature_ef8b == b.feature_ef8b &&
           a.feature_ff8b == b.feature_ff8b && a.driver_present == b.driver_present &&
           a.driver_table_entries == b.driver_table_entries;
}

// Runs read_run_config with `vars` as the whole environment. A name missing from the map gives a
// null pointer, as getenv does, while a name mapped to "" gives an empty string, so the two cases
// can be told apart. The pointers lead into the map's own strings, and callers pass a temporary
// map, so they hold only for the length of this call.
host::ConfigResult read(const std::map<std::string, std::string>& vars, FakeHost& h) {
    return host::read_run_config(
        [&vars](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        },
        h.probe());
}

TEST(HostConfig, DefaultsFollowTheHost) {
    // With a capture device and a display present, the defaults are the microphone, under no
    // particular name, and a window.
    FakeHost with{{"Built-in Microphone"}, true};
    auto r = read({}, with);
    // ASSERT rather than EXPECT, because the lines below dereference the config and must not run
    // when there is none.
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->input.left.kind, Kind::Mic);
    EXPECT_EQ(r.config->input.left.name, "");
    EXPECT_FALSE(r.config->input.right);
    EXPECT_EQ(r.config->video, host::VideoMode::Window);
    EXPECT_EQ(r.config->clock, pc::ClockMode::Realtime);
    EXPECT_TRUE(r.config->keys.empty());
    EXPECT_EQ(r.config->sb.base, 0x220);
    EXPECT_EQ(r.config->sb.irq, 5);
    EXPECT_EQ(r.config->sb.dma, 1);
    EXPECT_TRUE(same_pas(r.config->pas, pc::PasConfig{}));
    EXPECT_TRUE(r.config->note.empty());

    // No devices and no display: the defaults fall back to the demo sound and no video, and the
    // note tells the user so, on a single line.
    FakeHost bare;
    r = read({}, bare);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->input.left.kind, Kind::Demo);
    EXPECT_EQ(r.config->video, host::VideoMode::None);
    EXPECT_NE(r.config->note.find("demo"), std::string::npos);
    EXPECT_EQ(r.config->note.find('\n'), std::string::npos);
}

TEST(HostConfig, EmptyValueCountsAsUnset) {
    FakeHost bare;
    // The lookup returns an empty string here, not null, so this takes another path than a missing
    // name and must still end in the same defaults.
    auto r = read({{"FREQTIDE_INPUT", ""}, {"FREQTIDE_CLOCK", ""}, {"FREQTIDE_SB", ""}}, bare);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->input.left.kind, Kind::Demo);
    EXPECT_EQ(r.config->clock, pc::ClockMode::Realtime);
}

TEST(HostConfig, InputSources) {
    // Builds the expected source. The 0.5 is the level a source has when its text gives none, and
    // it is expected of silence, demo and file too, since the comparison below is made on whole
    // SourceSpec values and not only on the fields that a kind uses.
    auto src = [](Kind k, double hz1 = 0, double hz2 = 0, double sec = 0, double level = 0.5) {
        SourceSpec s;
        s.kind = k;
        s.hz1 = hz1;
        s.hz2 = hz2;
        s.seconds = sec;
        s.level = level;
        return s;
    };
    auto file = [&](const char* path) {
        SourceSpec s = src(Kind::File);
        s.name = path;
        return s;
    };
    struct Case {
        const char* text;
        SourceSpec left;
        std::optional<SourceSpec> right;
    };
    // For noise the first number is the level, for tone it comes after the frequency, and for
    // sweep after both frequencies and the seconds. In "file:a|b.wav|tone:100" the first bar does
    // not split, because "b.wav|tone:100" is no source; the second does, with "file:a|b.wav" on
    // the left and "tone:100" on the right.
    const Case cases[] = {
        {"silence", src(Kind::Silence), {}},
        {"demo", src(Kind::Demo), {}},
        {"DEMO", src(Kind::Demo), {}},
        {"noise", src(Kind::Noise, 0, 0, 0, 0.5), {}},
        {"noise:0.25", src(Kind::Noise, 0, 0, 0, 0.25), {}},
        {"tone:440", src(Kind::Tone, 440, 0, 0, 0.5), {}},
        {"tone:1000.5:1", src(Kind::Tone, 1000.5, 0, 0, 1.0), {}},
        {"sweep:20:20000:10", src(Kind::Sweep, 20, 20000, 10, 0.5), {}},
        {"sweep:8000:100:2.5:0.1", src(Kind::Sweep, 8000, 100, 2.5, 0.1), {}},
        {"tone:440|noise:0", src(Kind::Tone, 440, 0, 0, 0.5), src(Kind::Noise, 0, 0, 0, 0)},
        {"silence|tone:100", src(Kind::Silence), src(Kind::Tone, 100, 0, 0, 0.5)},
        // "|" joins only where both sides are sources; else it is in a path.
        {"file:a|b.wav", file("a|b.wav"), {}},
        {"file:a|b.wav|tone:100", file("a|b.wav"), src(Kind::Tone, 100, 0, 0, 0.5)},
        {"tone:100|file:x|y", src(Kind::Tone, 100, 0, 0, 0.5), file("x|y")},
        {"file:-", file("-"), {}},
    };
    for (const Case& c : cases) {
        std::string err;
        auto in = host::parse_input(c.text, &err);
        // parse_input judges only the text. The paths above need not exist; whether a file can be
        // opened is found out in read_run_config.
        ASSERT_TRUE(in) << c.text << ": " << err;
        EXPECT_EQ(in->left, c.left) << c.text;
        EXPECT_EQ(in->right, c.right) << c.text;
    }
}

// Numbers are read as std::from_chars reads them (the form every host's
// parser is held to): the same value, and the same refusals.
TEST(HostConfig, NumbersReadAsFromCharsReadsThem) {
    // The list mixes plain forms with ones that parsers tend to disagree on: a leading plus or
    // space, hexadecimal, a bare exponent, a decimal comma, values near the bottom of the range of
    // a double, and one too large for it.
    for (const char* hz : {"1000",   "1e3",        "0.5",
                           ".5",     "5.",         "997.0000000000001",
                           "1E+3",   "1e-3",       "2.2250738585072014e-308",
                           "1e-320", "-5",         "+5",
                           " 5",     "5 ",         "0x10",
                           "1e",     "e3",         "inf",
                           "nan",    "1e400",      "1,5",
                           "5\x01",  "99999999999"}) {
        const std::string text = std::string(hz);
        double want = 0;
        const char* end = text.data() + text.size();
        const auto [p, ec] = std::from_chars(text.data(), end, want);
        // The expected verdict is worked out, not written down per string. The whole text must be
        // consumed, so "5 " and "0x10" fail because reading stops early, at the space and at the
        // x. On top of that comes the range of a tone, above 0 and up to 1e6: "-5" and
        // "99999999999" are well-formed numbers and are still refused.
        const bool taken = !text.empty() && ec == std::errc() && p == end && std::isfinite(want) &&
                           want > 0 && want <= 1e6;
        std::string err;
        const auto got = host::parse_input("tone:" + text, &err);
        ASSERT_EQ(got.has_value(), taken) << text << ": " << err;
        if (taken) {
            // Exact equality on purpose: a value that is off by one rounding step is a failure.
            EXPECT_EQ(got->left.hz1, want) << text;
        }
    }
}

TEST(HostConfig, BadValuesAreRefusedNamingTheVariable) {
    struct Case {
        const char* variable;
        const char* value;
    };
    // Besides unknown words, these cover a missing number, a number out of range, a field too
    // many, a third source and a setting given twice. E takes hexadecimal, so E100 is 256, one
    // more than two hex digits can hold.
    const Case cases[] = {
        {"FREQTIDE_INPUT", "bogus"},
        {"FREQTIDE_INPUT", "tone"},
        {"FREQTIDE_INPUT", "tone:"},
        {"FREQTIDE_INPUT", "tone:abc"},
        {"FREQTIDE_INPUT", "tone:0"},
        {"FREQTIDE_INPUT", "tone:440:1.5"},
        {"FREQTIDE_INPUT", "tone:440:-0.1"},
        {"FREQTIDE_INPUT", "tone:440:0.5:9"},
        {"FREQTIDE_INPUT", "sweep:100:200"},
        {"FREQTIDE_INPUT", "sweep:100:200:0"},
        {"FREQTIDE_INPUT", "noise:2"},
        {"FREQTIDE_INPUT", "silence:1"},
        {"FREQTIDE_INPUT", "demo:x"},
        {"FREQTIDE_INPUT", "file:"},
        {"FREQTIDE_INPUT", "file:/nonexistent/sound.wav"},
        {"FREQTIDE_INPUT", "mic:"},
        {"FREQTIDE_INPUT", "tone:440|"},
        {"FREQTIDE_INPUT", "tone:440|silence|demo"},
        {"FREQTIDE_VIDEO", "vga"},
        {"FREQTIDE_SCALE", "fractional"},
        {"FREQTIDE_SCALE", "2"},
        {"FREQTIDE_KEYS", "{eof}q"},  // the input (the microphone) has no end
        {"FREQTIDE_KEYS", "{shot"},
        {"FREQTIDE_CLOCK", "slow"},
        {"FREQTIDE_KEYS", "{Bogus}"},
        {"FREQTIDE_KEYS", "{wait x}"},
        {"FREQTIDE_SB", "A220 I5 D"},
        {"FREQTIDE_SB", "A22"},
        {"FREQTIDE_SB", "A220 I5 D4"},
        {"FREQTIDE_SB", "A220 I1"},
        {"FREQTIDE_SB", "A220 A240"},
        {"FREQTIDE_SB", "Z9"},
        {"FREQTIDE_SB", "AXYZ"},
        {"FREQTIDE_PAS", "D4"},
        {"FREQTIDE_PAS", "V8"},
        {"FREQTIDE_PAS", "T65"},
        {"FREQTIDE_PAS", "E100"},
        {"FREQTIDE_PAS", "NOSUCH"},
        {"FREQTIDE_PAS", "A0"},
        {"FREQTIDE_TRACE", "/nonexistent/trace.txt"},
        {"FREQTIDE_TRACE", "/"},
        {"FREQTIDE_TRACE", "/tmp/"},
    };
    for (const Case& c : cases) {
        // The host has a microphone and a display, so the defaults for the other variables succeed
        // and only the variable under test can cause the refusal.
        FakeHost h{{"mic0"}, true};
        auto r = read({{c.variable, c.value}}, h);
        ASSERT_FALSE(r.config) << c.variable << "=" << c.value;
        EXPECT_EQ(r.error.variable, c.variable) << c.value;
        EXPECT_FALSE(r.error.message.empty());
        EXPECT_EQ(r.error.message.find('\n'), std::string::npos) << r.error.message;
        // The message says what the variable takes.
        EXPECT_NE(r.error.message.find("it takes"), std::string::npos) << r.error.message;
    }
}

// Whether `text` is printable ASCII but for the ellipsis of a cut value.
bool printable_but_ellipsis(std::string text) {
    // Takes out each ellipsis before the check. It is one character but three bytes in UTF-8,
    // hence the 3. The text is passed by value because it is changed here.
    for (size_t at; (at = text.find("\u2026")) != std::string::npos;) text.erase(at, 3);
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

TEST(HostConfig, RefusalsShowAShortEscapedPartOfTheValue) {
    // Far longer than a message may be, and all one letter, so the place where a value was cut is
    // easy to recognise.
    const std::string huge(100000, 'Q');
    struct Case {
        const char* variable;
        std::string value;
        // Whether the refusal quotes the value (else it names a byte).
        bool quoted = true;
    };
    const Case cases[] = {
        {"FREQTIDE_INPUT", "bogus" + huge},
        {"FREQTIDE_INPUT", "tone:" + huge},
        {"FREQTIDE_INPUT", "mic:" + huge},
        {"FREQTIDE_INPUT", "file:/nonexistent/" + huge},
        {"FREQTIDE_VIDEO", huge},
        {"FREQTIDE_SCALE", huge},
        {"FREQTIDE_CLOCK", huge},
        {"FREQTIDE_KEYS", "{" + huge + "}"},
        {"FREQTIDE_KEYS", "{wait " + huge + "}"},
        {"FREQTIDE_KEYS", "a\xE9" + huge, false},
        {"FREQTIDE_SB", "Z" + huge},
        {"FREQTIDE_SB", "A" + huge},
        {"FREQTIDE_PAS", "Z" + huge},
        {"FREQTIDE_TRACE", "/nonexistent/" + huge},
        {"FREQTIDE_TRACE", huge},
    };
    for (const Case& c : cases) {
        // Each value is tried as it is and again behind three bytes outside ASCII, which have to
        // come out escaped. The prefix also spoils the start of the value, but the refusal must
        // still name the same variable.
        for (const std::string& value : {c.value, "\xE9\xFF\x80" + c.value}) {
            FakeHost h{{"mic0"}, true};
            auto r = read({{c.variable, value}}, h);
            ASSERT_FALSE(r.config) << c.variable;
            EXPECT_EQ(r.error.variable, c.variable);
            // 200 characters at four bytes each make 800, which leaves just under 600 of the limit
            // for the wording.
            const std::string& m = r.error.message;
            // 200 characters of the value, escaped at most four bytes each,
            // and the message's own words.
            EXPECT_LT(m.size(), 1400u) << c.variable << ": " << m.substr(0, 300);
            EXPECT_TRUE(printable_but_ellipsis(m)) << c.variable << ": " << m;
            const bool prefixed = value[0] == '\xE9';
            // A key script is refused at its first byte that is no key.
            const bool keys = c.variable == std::string("FREQTIDE_KEYS");
            // Two kinds of case go to the other branch: the script with the stray byte after "a",
            // and every key script behind the prefix. Both stop at the byte E9, so the message
            // names that character and does not quote the value.
            if (c.quoted && !(keys && prefixed)) {
                // The last Qs directly before the ellipsis show that the value was cut inside the
                // long run and not dropped whole.
                EXPECT_NE(m.find("QQQQ\u2026"), std::string::npos) << c.variable << ": " << m;
                if (prefixed) {
                    EXPECT_NE(m.find("\\xE9\\xFF\\x80"), std::string::npos) << m;
                }
            } else {
                EXPECT_NE(m.find("character \\xE9 "), std::string::npos) << m;
            }
        }
    }
    // Short values are shown whole; the line of the refusal stays one line.
    FakeHost h{{"mic0"}, true};
    auto r = read({{"FREQTIDE_CLOCK", "sl\xC3\xB6w\n"}}, h);
    ASSERT_FALSE(r.config);
    // Escaping goes byte by byte: the one letter stored as C3 B6 appears as two escapes, and the
    // newline as \x0A.
    EXPECT_NE(r.error.message.find("\"sl\\xC3\\xB6w\\x0A\""), std::string::npos) << r.error.message;
    // refusal_line escapes control characters in the message it is given as well, so a newline
    // inside a file name cannot break the line in two. The quotation marks stay as they are.
    EXPECT_EQ(host::refusal_line("freqtide-sb", "FREQTIDE_INPUT", "cannot open \"A\nB\": gone"),
              "freqtide-sb: FREQTIDE_INPUT: cannot open \"A\\x0AB\": gone");
}

TEST(HostConfig, OtherVariablesAreCheckedBeforeTheHostIsAsked) {
    // FREQTIDE_INPUT is not set, so choosing the default source would need the device list. The
    // bad clock value has to end the reading before that happens.
    FakeHost h;
    auto r = read({{"FREQTIDE_CLOCK", "slow"}}, h);
    ASSERT_FALSE(r.config);
    EXPECT_EQ(r.error.variable, "FREQTIDE_CLOCK");
    EXPECT_EQ(h.device_asks, 0);
}

TEST(HostConfig, MicAndWindowNeedTheHost) {
    FakeHost bare;
    auto r = read({{"FREQTIDE_INPUT", "mic"}}, bare);
    ASSERT_FALSE(r.config);
    EXPECT_EQ(r.error.variable, "FREQTIDE_INPUT");

    FakeHost one{{"USB Audio"}, false};
    // A device name may contain spaces, and it ends at the bar because a valid source follows.
    r = read({{"FREQTIDE_INPUT", "mic:USB Audio|tone:440"}}, one);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->input.left.name, "USB Audio");
    r = read({{"FREQTIDE_INPUT", "mic:Other"}}, one);
    ASSERT_FALSE(r.config);
    EXPECT_NE(r.error.message.find("Other"), std::string::npos);

    r = read({{"FREQTIDE_VIDEO", "window"}}, one);
    ASSERT_FALSE(r.config);
    EXPECT_EQ(r.error.variable, "FREQTIDE_VIDEO");
    r = read({{"FREQTIDE_VIDEO", "none"}}, one);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->video, host::VideoMode::None);

    // There is no capture device here, yet the note stays empty: it is for a fallback, and this
    // source was asked for by name. The capital letter in the value shows that case does not
    // matter.
    FakeHost screen{{}, true};
    r = read({{"FREQTIDE_VIDEO", "Fullscreen"}, {"FREQTIDE_INPUT", "silence"}}, screen);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->video, host::VideoMode::Fullscreen);
    EXPECT_TRUE(r.config->note.empty());
}

TEST(HostConfig, ScaleHeadlessAndTheEndOfAFile) {
    FakeHost screen{{}, true}, bare;
    auto r = read({{"FREQTIDE_INPUT", "silence"}}, screen);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->scale, host::ScaleMode::Integer);
    EXPECT_FALSE(r.config->headless_for_want_of_display);
    r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_SCALE", "Smooth"}}, screen);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->scale, host::ScaleMode::Smooth);
    r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_SCALE", "integer"}}, screen);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->scale, host::ScaleMode::Integer);
    // Headless for want of a display, not when asked for.
    r = read({{"FREQTIDE_INPUT", "silence"}}, bare);
    ASSERT_TRUE(r.config);
    EXPECT_TRUE(r.config->headless_for_want_of_display);
    r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_VIDEO", "none"}}, bare);
    ASSERT_TRUE(r.config);
    EXPECT_FALSE(r.config->headless_for_want_of_display);

    // {eof} needs a file on one side at least.
    std::string wav = testing::TempDir() + "host_config_eof.wav";
    // Makes a mono file of 0.1 seconds at 8000 samples a second, 800 samples in all. Without sox
    // the test stops here.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 " + wav + " synth 0.1 sine 500").c_str()), 0);
    for (const std::string& input : {"file:" + wav, "tone:440|file:" + wav}) {
        r = read({{"FREQTIDE_INPUT", input}, {"FREQTIDE_KEYS", "{eof}{shot}q"}}, bare);
        ASSERT_TRUE(r.config) << input << ": " << r.error.message;
        // The marker must stay an entry of its own at the head of the script, so that the keys
        // after it wait for the end of the file.
        EXPECT_EQ(r.config->keys[0].kind, pc::ScriptKey::Kind::EndOfInput);
    }
    // None of these sources comes to an end, so a script waiting for {eof} would never go on. The
    // blame falls on the key script, not on the input.
    for (const char* input : {"tone:440", "demo", "noise|silence"}) {
        r = read({{"FREQTIDE_INPUT", input}, {"FREQTIDE_KEYS", "{eof}q"}}, bare);
        ASSERT_FALSE(r.config) << input;
        EXPECT_EQ(r.error.variable, "FREQTIDE_KEYS");
        EXPECT_NE(r.error.message.find("{eof}"), std::string::npos);
    }
    std::remove(wav.c_str());
}

// Outputs whose sound can be recorded, besides the capture devices.
host::HostProbe probe_with_outputs(FakeHost& h, const std::vector<std::string>& outputs) {
    host::HostProbe p = h.probe();
    // The list is captured by copy because callers pass a temporary, which is gone before the
    // probe is used. The device and display callbacks still point to `h`, which has to outlive the
    // returned probe.
    p.outputs = [outputs] { return outputs; };
    return p;
}

// Does what read() does, but takes a ready-made probe, since FakeHost itself supplies no outputs.
host::ConfigResult read_with(const std::map<std::string, std::string>& vars,
                             const host::HostProbe& probe) {
    return host::read_run_config(
        [&vars](const char* name) -> const char* {
            auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        },
        probe);
}

TEST(HostConfig, DeviceListAndMonitors) {
    FakeHost h{{"USB Audio", "Webcam"}, false};
    host::HostProbe probe = probe_with_outputs(h, {"Speakers", "HDMI"});
    // Capture devices come first, then outputs, each in the order of the host and with the prefix
    // that makes the entry usable as a value of FREQTIDE_INPUT.
    EXPECT_EQ(host::device_list(probe),
              (std::vector<std::string>{"mic:USB Audio", "mic:Webcam", "monitor:Speakers",
                                        "monitor:HDMI"}));
    EXPECT_EQ(host::monitor_device("Speakers"), "Monitor of Speakers");

    auto r = read_with({{"FREQTIDE_INPUT", "List"}}, probe);
    ASSERT_TRUE(r.config);
    EXPECT_TRUE(r.config->list_devices);

    r = read_with({{"FREQTIDE_INPUT", "monitor"}}, probe);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->input.left.kind, Kind::Monitor);
    EXPECT_EQ(r.config->input.left.name, "");
    EXPECT_FALSE(r.config->list_devices);
    r = read_with({{"FREQTIDE_INPUT", "monitor:HDMI|mic:Webcam"}}, probe);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->input.left.kind, Kind::Monitor);
    EXPECT_EQ(r.config->input.left.name, "HDMI");
    EXPECT_EQ(r.config->input.right->kind, Kind::Mic);

    // An unknown name is refused with the list of what there is.
    for (const char* value : {"monitor:Headphones", "mic:Headset"}) {
        r = read_with({{"FREQTIDE_INPUT", value}}, probe);
        ASSERT_FALSE(r.config) << value;
        EXPECT_EQ(r.error.variable, "FREQTIDE_INPUT");
        for (const char* known :
             {"mic:USB Audio", "mic:Webcam", "monitor:Speakers", "monitor:HDMI"})
            EXPECT_NE(r.error.message.find(known), std::string::npos) << value << ": " << known;
    }
    // A colon with no name after it is refused, although plain "monitor" is accepted above.
    r = read_with({{"FREQTIDE_INPUT", "monitor:"}}, probe);
    EXPECT_FALSE(r.config);

    // No output to record: a monitor is refused.
    r = read({{"FREQTIDE_INPUT", "monitor"}}, h);
    ASSERT_FALSE(r.config);
    EXPECT_NE(r.error.message.find("no output"), std::string::npos);
}

TEST(HostConfig, FileMustBeReadable) {
    std::string wav = testing::TempDir() + "host_config_test.wav";
    std::string junk = testing::TempDir() + "host_config_test.txt";
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 " + wav + " synth 0.1 sine 500").c_str()), 0);
    // The file exists and can be opened but holds no sound, so being readable as a file is not
    // enough.
    std::ofstream(junk) << "not a sound\n";
    FakeHost h;
    auto r = read({{"FREQTIDE_INPUT", "file:" + wav}}, h);
    ASSERT_TRUE(r.config) << r.error.message;
    EXPECT_EQ(r.config->input.left.kind, Kind::File);
    EXPECT_EQ(r.config->input.left.name, wav);
    r = read({{"FREQTIDE_INPUT", "file:" + junk}}, h);
    ASSERT_FALSE(r.config);
    EXPECT_NE(r.error.message.find(junk), std::string::npos);
    std::remove(wav.c_str());
    std::remove(junk.c_str());
}

TEST(HostConfig, ClockVideoAndKeys) {
    FakeHost h{{}, true};
    auto r = read({{"FREQTIDE_CLOCK", "fast"},
                   {"FREQTIDE_VIDEO", "none"},
                   {"FREQTIDE_KEYS", "{wait 3000}Gshot.gif{Enter}"},
                   {"FREQTIDE_INPUT", "silence"}},
                  h);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->clock, pc::ClockMode::Fast);
    EXPECT_EQ(r.config->video, host::VideoMode::None);
    // Ten entries, not eleven: {wait 3000} is no entry of its own but is stored as the wait of the
    // key after it. Entry 0 is G with its 3000 ms, entries 1 to 8 are the rest of "Gshot.gif", and
    // entry 9 is Enter.
    ASSERT_EQ(r.config->keys.size(), 10u);
    EXPECT_EQ(r.config->keys[0].wait_ms, 3000u);
    EXPECT_EQ(r.config->keys[9].code, pc::keys::kEnter);
}

TEST(HostConfig, TraceFile) {
    FakeHost h;
    auto r = read({{"FREQTIDE_INPUT", "silence"}}, h);
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->trace_file, "");
    // Kept in its ring all the same, for a machine fault.
    EXPECT_TRUE(host::machine_spec(*r.config, host::Card::SoundBlaster).machine.trace);

    const std::string dir = ::testing::TempDir();
    // The second name has no directory part, so it must be taken as a file in the working
    // directory. Either name is kept exactly as given.
    for (const std::string& file : {dir + "/trace.txt", std::string("trace.txt")}) {
        r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_TRACE", file}}, h);
        ASSERT_TRUE(r.config) << file << ": " << r.error.message;
        EXPECT_EQ(r.config->trace_file, file);
        EXPECT_TRUE(host::machine_spec(*r.config, host::Card::ProAudioSpectrum).machine.trace);
    }
    // What cannot take the trace, or where it cannot be written beside its
    // name, is refused now, not found out when the run ends.
    const std::string fifo = dir + "/trace_fifo";
    ::mkfifo(fifo.c_str(), 0600);
    const std::string elsewhere = dir + "/trace_elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    // Linux file systems commonly allow 255 bytes in a name. 250 fits, as creating the file on the
    // next line relies on, but leaves only five for anything added to form the temporary name.
    const std::string long_name = std::string(250, 'n');
    std::ofstream(elsewhere + "/" + long_name) << "x";
    const std::string link = dir + "/trace_link";
    ::symlink((elsewhere + "/" + long_name).c_str(), link.c_str());
    // Each path is paired with the part of the message that gives its reason. /dev/full fails on
    // writing, whereas /dev/zero accepts and discards what is written, so a failed write alone
    // cannot be the test for both. /proc lets no new file be created.
    const struct {
        std::string path;
        const char* why;
    } refused[] = {
        {"/dev/full", "does not take the trace"},
        {"/dev/zero", "does not take the trace"},
        {dir, "is a directory"},
        {dir + "/", "is a directory"},
        // The name fits, but not the name it is written under first.
        {dir + "/" + long_name, "too long"},
        {dir + "/" + std::string(300, 'n'), "too long"},
        // A link is followed: the file is written beside the one it names.
        {link, "too long"},
        {"/proc/self/trace.txt", "no file can be made"},
    };
    for (const auto& c : refused) {
        r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_TRACE", c.path}}, h);
        ASSERT_FALSE(r.config) << c.path;
        EXPECT_EQ(r.error.variable, "FREQTIDE_TRACE");
        EXPECT_NE(r.error.message.find(c.why), std::string::npos) << r.error.message;
    }
    // Written straight into: a FIFO, /dev/null, a terminal; through a link
    // to nothing yet, where it leads.
    int master = -1, slave = -1;
    // The slave end serves as a terminal that is sure to exist. Both ends stay open until the
    // paths have been tried, so that its name remains valid.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The target is relative, so it is resolved from the directory of the link: it leads to
    // new.trace in trace_elsewhere, which does not exist yet.
    const std::string dangling = dir + "/trace_dangling";
    ::symlink("trace_elsewhere/new.trace", dangling.c_str());
    // Nothing reads from the FIFO, so the check must not wait for a reader; an ordinary blocking
    // open for writing would hang the test here.
    for (const std::string& path :
         {fifo, std::string("/dev/null"), std::string(::ttyname(slave)), dangling}) {
        r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_TRACE", path}}, h);
        EXPECT_TRUE(r.config) << path << ": " << r.error.message;
    }
    ::close(master);
    ::close(slave);
    // The files the test made go first, because rmdir succeeds only on an empty directory. Its
    // result then shows whether the check left new.trace or a temporary file in there.
    std::remove(fifo.c_str());
    std::remove(link.c_str());
    std::remove(dangling.c_str());
    std::remove((elsewhere + "/" + long_name).c_str());
    // The check leaves nothing behind.
    EXPECT_EQ(::rmdir(elsewhere.c_str()), 0) << "files left in " << elsewhere;
    // The same proof for an ordinary path: a new directory must be empty again after run.trace has
    // been accepted.
    const std::string clean = dir + "/trace_check";
    ::mkdir(clean.c_str(), 0700);
    r = read({{"FREQTIDE_INPUT", "silence"}, {"FREQTIDE_TRACE", clean + "/run.trace"}}, h);
    ASSERT_TRUE(r.config) << r.error.message;
    EXPECT_EQ(::rmdir(clean.c_str()), 0) << "files left in " << clean;

    // A file inside a file is refused with what is wrong.
    const std::string plain = dir + "/trace_plain.txt";
    std::ofstream(plain) << "x";
    r = read({{"FREQTIDE_TRACE", plain + "/trace.txt"}}, h);
    ASSERT_FALSE(r.config);
    EXPECT_EQ(r.error.variable, "FREQTIDE_TRACE");
    EXPECT_NE(r.error.message.find("no directory"), std::string::npos) << r.error.message;
    std::remove(plain.c_str());
}

TEST(HostConfig, WhereTheTraceGoesOnAMachineFault) {
    // A configured name is used whether tracing is on or not. Without one, the fixed default name
    // is used when tracing is on, and an empty result means that no file is written.
    const struct {
        const char* configured;
        bool trace_on;
        const char* file;
    } cases[] = {
        {"run.trace", true, "run.trace"},
        {"run.trace", false, "run.trace"},
        {"", true, "freqtide-trace.txt"},
        {"", false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::trace_file_on_fault(c.configured, c.trace_on), c.file)
            << c.configured << " " << c.trace_on;
}

TEST(HostConfig, SoundBlasterSettings) {
    struct Case {
        const char* text;
        uint16_t base;
        uint8_t irq, dma;
    };
    const Case cases[] = {
        {"A220 I5 D1", 0x220, 5, 1},
        {"a240 i7 d3", 0x240, 7, 3},
        {"  I10   A280 ", 0x280, 10, 1},
        {"A220 I5 D1 H5 P330 T6", 0x220, 5, 1},
        {"D0", 0x220, 5, 0},
    };
    for (const Case& c : cases) {
        std::string err;
        auto sb = host::parse_sb(c.text, &err);
        ASSERT_TRUE(sb) << c.text << ": " << err;
        EXPECT_EQ(sb->base, c.base) << c.text;
        EXPECT_EQ(sb->irq, c.irq) << c.text;
        EXPECT_EQ(sb->dma, c.dma) << c.text;
    }
}

TEST(HostConfig, ProAudioSpectrumSettings) {
    std::string err;
    auto pas = host::parse_pas("A384 D5 I10 V0 T4 E0F F80 NODRIVER FAKE", &err);
    ASSERT_TRUE(pas) << err;
    EXPECT_TRUE(pas->card_present);
    EXPECT_EQ(pas->base, 0x384);
    EXPECT_EQ(pas->dma, 5);
    EXPECT_EQ(pas->irq, 10);
    EXPECT_EQ(pas->board_version, 0);
    EXPECT_EQ(pas->driver_table_entries, 4);
    EXPECT_EQ(pas->feature_ef8b, 0x0F);
    EXPECT_EQ(pas->feature_ff8b, 0x80);
    EXPECT_FALSE(pas->driver_present);
    EXPECT_TRUE(pas->version_writable);

    // Each call starts again from the defaults: the NODRIVER of the call before leaves no trace,
    // and taking away the card does not take away the driver.
    pas = host::parse_pas("nocard", &err);
    ASSERT_TRUE(pas);
    EXPECT_FALSE(pas->card_present);
    EXPECT_TRUE(pas->driver_present);

    // The documented default spelt out is the default.
    pas = host::parse_pas("A388 D1 I7 V1 T10 E0C F00", &err);
    ASSERT_TRUE(pas);
    EXPECT_TRUE(same_pas(*pas, pc::PasConfig{}));
}

}  // namespace
