// One run from the configuration to the exit status, through a host that
// has no picture and no keys (as a batch run is): what every host gets from
// the session, whatever its port.
#include "platform/host/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "dos/dosrt.h"
#include "dos/pc.h"
#include "platform/host/machine_builder.h"

namespace {

// Prints its last argument, or the program's name if there is no other. The status 4 differs from
// the 0, 2 and 70 expected elsewhere, so it shows that the program itself ran to its end.
int greeting_program(int argc, char** argv, char**) {
    dosrt::printf("hi %s\n", argv[argc - 1]);
    return 4;
}

// Makes a far call that the trace test expects to end in a machine fault. If the call came back,
// the run would end with 0 instead.
int faulting_program(int, char**, char**) {
    pc::Regs r;
    pc::call_far(pc::FarPtr{0x1234, 0x5678}, r);
    return 0;
}

// A port without picture or keys that records what the session asks of it. Tests fill in
// known_devices before a run and read the other fields after it; closed is a count, so closing
// twice shows as well as not closing.
class BatchPort : public host::HostPort {
  public:
    std::vector<std::string> known_devices;
    std::vector<std::string> messages;
    std::string out;
    std::vector<std::string> traces;
    int closed = 0;
    bool attached = false;

    host::HostProbe probe() override {
        host::HostProbe p;
        // The lambda reads known_devices when it is called, not when the probe is made, so the
        // port has to outlive the probe.
        p.capture_devices = [this] { return known_devices; };
        p.display_reachable = [] { return false; };
        return p;
    }
    std::vector<std::string> devices() override {
        std::vector<std::string> lines;
        // The prefix shows that the listed lines came from this method and not straight from the
        // probe.
        for (const std::string& d : known_devices) lines.push_back("mic:" + d);
        return lines;
    }
    std::string why_no_devices() override { return "nothing plugged in"; }
    void message(const std::string& line) override { messages.push_back(line); }
    bool output(const char* p, size_t n) override {
        out.append(p, n);
        return true;
    }
    bool open_picture(const host::RunConfig&, const std::string&, std::string*,
                      std::string*) override {
        return true;
    }
    std::unique_ptr<pc::HostBridge> attach(host::MachineSetup&, const host::RunConfig&,
                                           std::function<void()>) override {
        // Tells a test whether the run got as far as a machine; the null result means that no
        // bridge serves it.
        attached = true;
        return nullptr;
    }
    void close() override { ++closed; }
    void trace_written(const std::string& path) override { traces.push_back(path); }
};

class HostSession : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("freqtide-session-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        // Stands in for the real environment, so the variables of the user's shell cannot change a
        // result. Tests add or replace entries before calling run.
        env_ = {
            {"FREQTIDE_CLOCK", "fast"}, {"FREQTIDE_VIDEO", "none"}, {"FREQTIDE_INPUT", "silence"}};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    int run(host::ProgramEntry program, std::vector<std::string> args = {"freqtide-sb"}) {
        return host::run_session(
            port_,
            [this](const char* name) -> const char* {
                // find is used because operator[] would create the missing variable; a name that
                // is not in the map has to read as null, not as an empty string.
                auto it = env_.find(name);
                return it == env_.end() ? nullptr : it->second.c_str();
            },
            host::Card::SoundBlaster, program, "freqtide-sb", std::move(args));
    }
    // A missing file reads as an empty string, so the checks for a trace that is not empty also
    // prove that it exists.
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::map<std::string, std::string> env_;
    BatchPort port_;
};

TEST_F(HostSession, ListsTheHostsDevicesAndRunsNothing) {
    env_["FREQTIDE_INPUT"] = "list";
    port_.known_devices = {"Built-in", "USB"};
    // The status is 0 and not the program's 4: listing devices takes the place of the run.
    EXPECT_EQ(run(&dosrt::entry<greeting_program>), 0);
    EXPECT_EQ(port_.out, "mic:Built-in\nmic:USB\n");
    EXPECT_TRUE(port_.messages.empty());
    EXPECT_FALSE(port_.attached);
    EXPECT_EQ(port_.closed, 1);

    // A new port clears the records and the device list, while env_ still asks for the list.
    // Finding no devices is not an error either: the status stays 0, but the reason goes out as a
    // message and not as output.
    port_ = BatchPort{};
    EXPECT_EQ(run(&dosrt::entry<greeting_program>), 0);
    EXPECT_EQ(port_.out, "");
    EXPECT_EQ(port_.messages,
              std::vector<std::string>{"freqtide-sb: no capture device or output found: "
                                       "nothing plugged in"});
}

TEST_F(HostSession, ARefusalIsOneEscapedLineAndStatusTwo) {
    // An escape sequence that would clear a terminal, then a value far too long for one line.
    env_["FREQTIDE_CLOCK"] = "fast\x1b[2J" + std::string(300, 'x');
    EXPECT_EQ(run(&dosrt::entry<greeting_program>), 2);
    ASSERT_EQ(port_.messages.size(), 1u);
    const std::string& line = port_.messages[0];
    // rfind from position 0 can match only at the start, so this is a test of the prefix.
    EXPECT_EQ(line.rfind("freqtide-sb: FREQTIDE_CLOCK: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("\\x1B[2J"), std::string::npos) << line;
    EXPECT_NE(line.find("…"), std::string::npos) << line;
    // Not even 200 of the 300 x's may stand in a row: the value is cut, and the ellipsis marks the
    // place.
    EXPECT_EQ(line.find(std::string(200, 'x')), std::string::npos) << line;
    // The refusal comes before any machine is attached, yet the port is still closed once.
    EXPECT_FALSE(port_.attached);
    EXPECT_EQ(port_.closed, 1);
}

TEST_F(HostSession, TheTraceIsWrittenWhenTheRunEndsAndAtAFault) {
    const std::string trace = (dir_ / "bus.txt").string();
    env_["FREQTIDE_TRACE"] = trace;
    EXPECT_EQ(run(&dosrt::entry<greeting_program>, {"freqtide-sb", "there"}), 4);
    EXPECT_EQ(port_.out, "hi there\n");
    EXPECT_EQ(port_.traces, std::vector<std::string>{trace});
    EXPECT_FALSE(slurp(trace).empty());
    EXPECT_EQ(port_.closed, 1);

    port_ = BatchPort{};
    // The first run's file has to go, or it would pass for the trace of the faulting run.
    std::filesystem::remove(trace);
    EXPECT_EQ(run(&dosrt::entry<faulting_program>), 70);
    EXPECT_EQ(port_.traces, std::vector<std::string>{trace});
    EXPECT_FALSE(slurp(trace).empty());
    // The two lines below index the messages, so a shorter list has to stop the test here.
    ASSERT_GE(port_.messages.size(), 2u);
    EXPECT_EQ(port_.messages[0].rfind("freqtide-sb: machine fault: ", 0), 0u) << port_.messages[0];
    EXPECT_EQ(port_.messages[1], "freqtide-sb: the bus trace is in " + trace);
}

}  // namespace
