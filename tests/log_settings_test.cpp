// The log as an operator controls it: a host program is run once per
// setting (they are read once per process), serves a client, and the log
// folder it leaves is checked. Also the settings themselves, and a host
// whose log cannot be written at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "NetServer/log/LogControl.h"
#include "NetServer/log/LogEscape.h"
#include "NetServer/log/LogSettings.h"
#include "NetServer/log/LoggerManager.h"
#include "NetServer/platform/Platform.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/LogFile.h"
#include "support/LogScenario.h"
#include "support/Paths.h"
#include "support/SafeForm.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using testing_support::kExeSuffix;
using testing_support::kSeparator;
using testing_support::ReadFile;
using testing_support::RunHost;
using testing_support::RunResult;
using testing_support::ScenarioBodies;
using testing_support::SetEnv;
using testing_support::Today;

namespace {

const char* const kVariables[] = {"NETSERVER_LOG_DIR",      "NETSERVER_LOG",          "NETSERVER_LOG_BODY",
                                  "NETSERVER_LOG_UTC",      "NETSERVER_LOG_MAX_SIZE", "NETSERVER_LOG_MAX_FILES",
                                  "NETSERVER_LOG_KEEP_FREE"};

// Sets an environment variable for the test and its children, and gives
// it its earlier value back at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    const char* old = std::getenv(name);
    had = old != nullptr;
    if (had) earlier = old;
    SetEnv(name, value);
  }
  ~ScopedEnv() { SetEnv(name, had ? earlier.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
  bool had = false;
  std::string earlier;
};

// The seconds since 1970 that the date and time fields stand for, read as
// UTC.
std::int64_t AsUtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  // Days from 1970-01-01 to the date (proleptic Gregorian calendar).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::int64_t AsUtcSeconds(const std::tm& t) {
  return AsUtcSeconds(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

// The time at the start of a log line, its fields read as UTC; -1 when the
// line does not start with one.
std::int64_t LineTime(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  if (std::sscanf(line.c_str(), "[%4d-%2d-%2d %2d:%2d:%2d.%3d] ", &year, &month, &day, &hour, &minute, &second,
                  &millis) != 7) {
    return -1;
  }
  return AsUtcSeconds(year, month, day, hour, minute, second);
}

std::string DateOf(const std::tm& t) {
  char date[48] = {};
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return date;
}

std::string ProgramDir() {
  const std::string dir = testing_support::ExeDir();
  EXPECT_FALSE(dir.empty());
  return dir;
}

// A UTF-8 path as the file system calls of this platform take it (any
// length, any characters).
fs::path Native(const std::string& path) { return fs::path(NetServer::platform::ToNativePath(path)); }

// The message texts of the file's lines; a line of another form stands as
// "<not a line: ...>".
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  for (const std::string& line : testing_support::SplitLines(text)) {
    std::string message;
    messages.push_back(testing_support::MessageOf(line, message) ? message : "<not a line: " + line + ">");
  }
  return messages;
}

// Every test gets a folder of its own below the program's directory and
// leaves the three variables unset.
class LogSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Unique per run: a folder an earlier run could not remove stays apart.
    base = ProgramDir() + "/lst_tmp/" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
           std::to_string(NetServer::platform::Ticks100ns());
    fs::create_directories(Native(base));
  }
  void TearDown() override {
    for (const char* name : kVariables) SetEnv(name, nullptr);
    // The long paths need the native form; its directory walk fails on some
    // file systems where the plain form works.
    std::error_code ignored;
    fs::remove_all(Native(base), ignored);
    fs::remove_all(fs::u8path(base), ignored);
    fs::remove(Native(ProgramDir() + "/lst_tmp"), ignored);
  }

  // Runs the host with these variables set; the host must serve its client.
  void Serve(const std::map<std::string, std::string>& variables, const std::vector<std::string>& wrapper = {},
             const char* mode = "serve", const std::string& programDir = ProgramDir(),
             const std::vector<std::string>& args = {}) {
    for (const char* name : kVariables) {
      const auto found = variables.find(name);
      SetEnv(name, found != variables.end() ? found->second.c_str() : nullptr);
    }
    std::vector<std::string> command = wrapper;
    command.push_back(programDir + kSeparator + "log_settings_host" + kExeSuffix);
    command.push_back(mode);
    command.insert(command.end(), args.begin(), args.end());
    const RunResult run = RunHost(command);
    ASSERT_TRUE(run.ended) << "the host hung";
    EXPECT_EQ(run.exitCode, 0) << "see the exit codes in log_settings_host.cpp";
  }

  // Serve with the host's standard error written to a file; returns what
  // it wrote there.
  std::string ServeCapturing(const std::map<std::string, std::string>& variables, const std::string& programDir) {
    for (const char* name : kVariables) {
      const auto found = variables.find(name);
      SetEnv(name, found != variables.end() ? found->second.c_str() : nullptr);
    }
    testing_support::ChildOptions options;
    options.errors = Native(base + "/stderr.txt");
    testing_support::ChildProcess child({programDir + kSeparator + "log_settings_host" + kExeSuffix, "serve"}, options);
    EXPECT_TRUE(child.Started());
    int exitCode = -1;
    EXPECT_TRUE(child.Wait(testing_support::kKillAfter, &exitCode)) << "the host hung";
    EXPECT_EQ(exitCode, 0) << "see the exit codes in log_settings_host.cpp";
    return ReadFile(Native(base + "/stderr.txt"));
  }

  // A copy of the host in a folder of its own below the test's folder.
  std::string CopyHost(const std::string& folder) {
    fs::create_directories(Native(folder));
    std::vector<std::string> files = {std::string("log_settings_host") + kExeSuffix};
#if defined(_WIN32)
    files.push_back(LOG_SETTINGS_HOST_DLL);  // found beside the program; the build's library path has the rest
#endif
    for (const std::string& file : files) {
      fs::copy_file(Native(ProgramDir() + "/" + file), Native(folder + "/" + file));
    }
    return folder;
  }

  std::string FileBelow(const std::string& root) const { return root + "/agent_" + Today() + "/netcommlog.log"; }

  std::string base;
};

// The safe form of the first `limit` bytes of a body, up to its first zero
// byte; the whole body's form is the one written down in LogScenario.h.
std::string Shown(const testing_support::LoggedBody& b, std::size_t limit) {
  if (limit == std::string::npos) return b.logged;
  const std::string text = b.body.substr(0, std::min(limit, b.body.find('\0')));
  std::string form(NetServer::LogEscape::MaxSize(text.size()), '\0');
  form.resize(NetServer::LogEscape::Write(&form[0], text.data(), text.size()));
  return form;
}

// The Recv and Send lines of the scenario with at most `limit` bytes of
// each message shown.
std::vector<std::string> MessageLines(std::size_t limit) {
  std::vector<std::string> lines;
  for (const testing_support::LoggedBody& b : ScenarioBodies()) {
    const std::string shown = Shown(b, limit);
    const std::string length = std::to_string(b.body.size());
    // The host echoes from its receive function, which runs before the
    // Recv line is logged.
    lines.push_back("IP:127.0.0.2, Send:" + length + "," + shown);
    lines.push_back("IP:127.0.0.2, Recv:" + length + "," + shown);
  }
  return lines;
}

// The host stops with its client still open: the client's line at Stop,
// then the stop's own.
std::vector<std::string> Expected(const std::vector<std::string>& middle) {
  std::vector<std::string> all = {"Net Start success", "Conn:127.0.0.2"};
  all.insert(all.end(), middle.begin(), middle.end());
  all.push_back("Closed:127.0.0.2, the server stopped");
  all.push_back("Net Stop");
  return all;
}

TEST(LogSettingsParse, ReadsEachControlAndRejectsWhatItCannotRead) {
  using NetServer::LogSettings;
  struct Case {
    const char* dir;
    const char* lines;
    const char* body;
    LogSettings::Lines wantLines;
    std::size_t wantBody;
    bool problem;
  };
  const std::size_t kWhole = LogSettings::kWholeBody;
  const Case cases[] = {
      {nullptr, nullptr, nullptr, LogSettings::Lines::kAll, kWhole, false},
      {"/var/log/x", "all", "0", LogSettings::Lines::kAll, 0, false},
      {nullptr, "events", "64", LogSettings::Lines::kEvents, 64, false},
      {nullptr, "OFF", "", LogSettings::Lines::kOff, kWhole, false},
      {nullptr, " off ", "  7 ", LogSettings::Lines::kOff, 7, false},
      {nullptr, "off ", "0 ", LogSettings::Lines::kOff, 0, false},
      {nullptr, "\tEvents\r\n", nullptr, LogSettings::Lines::kEvents, kWhole, false},
      {nullptr, "   ", "   ", LogSettings::Lines::kAll, kWhole, false},  // blank: as unset
      // What cannot be read shows less: no per-message lines, no text.
      {nullptr, "bogus", nullptr, LogSettings::Lines::kEvents, kWhole, true},
      {nullptr, "o ff", nullptr, LogSettings::Lines::kEvents, kWhole, true},
      {nullptr, nullptr, "-1", LogSettings::Lines::kAll, 0, true},
      {nullptr, nullptr, "12abc", LogSettings::Lines::kAll, 0, true},
      {nullptr, nullptr, "abc", LogSettings::Lines::kAll, 0, true},
      {nullptr, nullptr, "1 2", LogSettings::Lines::kAll, 0, true},
      {nullptr, nullptr, "99999999999999999999999", LogSettings::Lines::kAll, kWhole, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lines ? c.lines : "-") + " / " + (c.body ? c.body : "-"));
    std::string problems;
    const LogSettings s = LogSettings::Parse(c.dir, c.lines, c.body, problems);
    EXPECT_EQ(s.dir, c.dir ? c.dir : "");
    EXPECT_EQ(s.lines, c.wantLines);
    EXPECT_EQ(s.bodyLimit, c.wantBody);
    EXPECT_EQ(!problems.empty(), c.problem) << problems;
  }
}

TEST(LogSettingsParse, ReadsTheClockAndTakesLocalTimeForWhatItCannotRead) {
  const struct {
    const char* value;
    bool utc;
    bool problem;
  } cases[] = {
      {nullptr, false, false}, {"", false, false},  {"0", false, false},  {"1", true, false},  {" 1\t", true, false},
      {"2", false, true},      {"10", false, true}, {"yes", false, true}, {"-1", false, true}, {"01", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "-");
    std::string problems;
    const NetServer::LogSettings s = NetServer::LogSettings::Parse(nullptr, nullptr, nullptr, problems, c.value);
    EXPECT_EQ(s.utc, c.utc);
    EXPECT_EQ(!problems.empty(), c.problem) << problems;
    EXPECT_EQ(s.lines, NetServer::LogSettings::Lines::kAll);
  }
}

TEST(LogSettingsParse, ReadsTheDiskUseControlsAndKeepsTheDefaultForWhatItCannotRead) {
  using NetServer::DiskFloor;
  using NetServer::LogSettings;
  using Unit = DiskFloor::Rule::Unit;
  constexpr std::size_t kSize = LogSettings::kDefaultFileSize;
  constexpr std::size_t kFiles = LogSettings::kMaxFiles;
  const DiskFloor::Rule kDefault;
  struct Case {
    const char* size;
    const char* files;
    const char* keepFree;
    std::size_t wantSize;
    std::size_t wantFiles;
    DiskFloor::Rule wantKeep;
    int problems;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 104857600, 1000, kDefault, 0},
      {"", " ", "\t", kSize, kFiles, kDefault, 0},  // blank: as unset
      {"4096", "1", "0", 4096, 1, DiskFloor::Rule::Off(), 0},
      {" 2147483648 ", "1000", "10%", 2147483648u, 1000, DiskFloor::Rule::Percent(10), 0},
      {"1048576", "7", " 500000000\n", 1 << 20, 7, DiskFloor::Rule::Bytes(500000000), 0},
      {nullptr, nullptr, "0%", kSize, kFiles, DiskFloor::Rule::Percent(0), 0},
      {nullptr, nullptr, "99 %", kSize, kFiles, DiskFloor::Rule::Percent(99), 0},
      // Out of bounds or not a number: the default stays, and is said.
      {"4095", "0", "100%", kSize, kFiles, kDefault, 3},
      {"2147483649", "1001", "-1", kSize, kFiles, kDefault, 3},
      {"100MiB", "ten", "10 percent", kSize, kFiles, kDefault, 3},
      {"-4096", "+5", "%", kSize, kFiles, kDefault, 3},
      {"99999999999999999999999", "1 0", "5%%", kSize, kFiles, kDefault, 3},
      {"0x1000", nullptr, "1.5%", kSize, kFiles, kDefault, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size ? c.size : "-") + " / " + (c.files ? c.files : "-") + " / " +
                 (c.keepFree ? c.keepFree : "-"));
    std::string problems;
    LogSettings s = LogSettings::Parse(nullptr, nullptr, nullptr, problems);
    s.ParseDiskUse(c.size, c.files, c.keepFree, problems);
    EXPECT_EQ(s.maxFileSize, c.wantSize);
    EXPECT_EQ(s.maxFiles, c.wantFiles);
    EXPECT_EQ(s.keepFree.unit == Unit::kPercent, c.wantKeep.unit == Unit::kPercent);
    EXPECT_EQ(s.keepFree.amount, c.wantKeep.amount);
    EXPECT_EQ(s.keepFree.cap, c.wantKeep.cap);
    EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), c.problems) << problems;
    if (c.problems > 0) {
      EXPECT_NE(problems.find("taken as 104857600"), std::string::npos) << problems;
    }
  }
}

// What a host that cannot set variables uses (through the C interface):
// an override before the first server, refused once the settings are
// settled. Settling them here also leaves this test process without a log.
TEST(LogSettingsOverride, AppliesUntilTheFirstServerAndIsRefusedAfterwards) {
  NetServer::LogControl& control = NetServer::LogControl::Instance();
  NetServer::LogSettings settings;
  settings.lines = NetServer::LogSettings::Lines::kOff;
  settings.bodyLimit = 7;
  ASSERT_TRUE(control.Override(settings));
  EXPECT_EQ(control.Proposed().lines, NetServer::LogSettings::Lines::kOff);
  EXPECT_TRUE(control.PerMessageLines()) << "nothing applies before the first server";
  control.InstallDefaultLog();  // what the first server's constructor does
  EXPECT_FALSE(control.PerMessageLines());
  EXPECT_EQ(control.BodyLimit(), 7u);
  EXPECT_FALSE(LoggerManager::Instance().Get()) << "off installs no logger";
  settings.lines = NetServer::LogSettings::Lines::kAll;
  EXPECT_FALSE(control.Override(settings));
  EXPECT_EQ(control.Proposed().lines, NetServer::LogSettings::Lines::kOff);
}

TEST_F(LogSettingsTest, AllLinesGoBelowTheNamedFolderOneLinePerMessageInTheirSafeForm) {
  const std::string root = base + "/all";
  Serve({{"NETSERVER_LOG_DIR", root}});
  const std::string text = ReadFile(Native(FileBelow(root)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    ASSERT_TRUE(c == '\n' || c == '\r' || (c >= 0x20 && c != 0x7f)) << "raw byte " << int(c) << " at " << i;
    if (c == '\r') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "lone CR at " << i;
    }
  }
  // Valid UTF-8 with no control, separator or bidi control anywhere, and
  // one line per event whatever the peer sent.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(testing_support::LineFault(line), "") << line;
  }
  EXPECT_EQ(Messages(text), Expected(MessageLines(std::string::npos)));
  EXPECT_FALSE(fs::exists(ProgramDir() + "/lst_tmp/Trade")) << "the folder named replaces the usual one";
#if !defined(_WIN32)
  // Not readable by others; the umask may narrow the modes further.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(FileBelow(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  ASSERT_EQ(stat((root + "/agent_" + Today()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
#endif
}

TEST_F(LogSettingsTest, EventsKeepsStartStopAndConnectionLinesOnly) {
  const std::string root = base + "/events";
  Serve({{"NETSERVER_LOG_DIR", root}, {"NETSERVER_LOG", "events"}});
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(root)))), Expected({}));
}

TEST_F(LogSettingsTest, OffWritesNoFileAndNoFolder) {
  int i = 0;
  for (const char* off : {"off", " off ", "OFF", "off "}) {
    SCOPED_TRACE(std::string("NETSERVER_LOG=\"") + off + "\"");
    const std::string root = base + "/off" + std::to_string(i++);
    Serve({{"NETSERVER_LOG_DIR", root}, {"NETSERVER_LOG", off}});
    EXPECT_FALSE(fs::exists(Native(root)));
  }
}

// A control that cannot be read takes the reading that shows less of the
// messages.
TEST_F(LogSettingsTest, ControlsThatCannotBeReadShowLessNotMore) {
  struct Case {
    const char* variable;
    const char* value;
    std::vector<std::string> middle;
  };
  const Case cases[] = {
      {"NETSERVER_LOG", "bogus", {}},
      {"NETSERVER_LOG_BODY", "-1", MessageLines(0)},
      {"NETSERVER_LOG_BODY", "12abc", MessageLines(0)},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const std::string root = base + "/unread" + std::to_string(i++);
    Serve({{"NETSERVER_LOG_DIR", root}, {c.variable, c.value}});
    EXPECT_EQ(Messages(ReadFile(Native(FileBelow(root)))), Expected(c.middle));
  }
}

// Write with more than a message may hold sends its first 8192 bytes, and
// the Send line gives those.
TEST_F(LogSettingsTest, TheSendLineGivesTheBytesSent) {
  const std::string root = base + "/long";
  Serve({{"NETSERVER_LOG_DIR", root}}, {}, "write-long");
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(root)))),
            (std::vector<std::string>{"Net Start success", "Conn:127.0.0.2",
                                      "IP:127.0.0.2, Send:8192," + testing_support::LongBody().substr(0, 8192),
                                      "IP:127.0.0.2, Recv:2,go", "Closed:127.0.0.2, the server stopped", "Net Stop"}));
}

TEST_F(LogSettingsTest, BodyLimitCutsTheTextAndKeepsTheWholeLength) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{5}, std::size_t{100}}) {
    SCOPED_TRACE(limit);
    const std::string root = base + "/body" + std::to_string(limit);
    Serve({{"NETSERVER_LOG_DIR", root}, {"NETSERVER_LOG_BODY", std::to_string(limit)}});
    const std::vector<std::string> messages = Messages(ReadFile(Native(FileBelow(root))));
    EXPECT_EQ(messages, Expected(MessageLines(limit)));
    if (limit == 5) {
      // A cut inside a UTF-8 sequence shows its first bytes escaped.
      const std::string cut = "IP:127.0.0.2, Recv:19,\xd0\xb6\xd1\x83\\xD1";
      EXPECT_NE(std::find(messages.begin(), messages.end(), cut), messages.end());
    }
  }
}

// A host that cannot set variables uses the C interface's controls: they
// replace the environment's settings, until the first server.
TEST_F(LogSettingsTest, TheCInterfaceControlsReplaceTheEnvironmentsBeforeTheFirstServer) {
  const std::string fromEnvironment = base + "/env";
  const std::string fromC = base + "/c";
  std::tm before{}, after{};
  NetServer::platform::UtcTime(NetServer::platform::Time64(), before);
  Serve({{"NETSERVER_LOG_DIR", fromEnvironment}, {"NETSERVER_LOG_BODY", "3"}}, {}, "serve-c", ProgramDir(), {fromC});
  NetServer::platform::UtcTime(NetServer::platform::Time64(), after);
  // The host asked for UTC: the dated folder is of the UTC day.
  std::string file = fromC + "/agent_" + DateOf(before) + "/netcommlog.log";
  if (!fs::exists(Native(file))) file = fromC + "/agent_" + DateOf(after) + "/netcommlog.log";
  EXPECT_EQ(Messages(ReadFile(Native(file))), Expected({}));
  EXPECT_FALSE(fs::exists(Native(fromEnvironment)));
}

// A file size and count chosen by the environment or the C interface: the
// 8 KiB Send line starts a file of its own past the 4 KiB, and of the older
// files only the newest is kept.
TEST_F(LogSettingsTest, TheSizeAndCountChosenBoundTheFolder) {
  const std::string send = "IP:127.0.0.2, Send:8192," + testing_support::LongBody().substr(0, 8192);
  for (const bool fromC : {false, true}) {
    SCOPED_TRACE(fromC ? "C interface" : "environment");
    const std::string root = base + (fromC ? "/rotate-c" : "/rotate-env");
    if (fromC) {
      Serve({{"NETSERVER_LOG_MAX_SIZE", "1000000"}}, {}, "rotate-c", ProgramDir(), {root});
    } else {
      Serve({{"NETSERVER_LOG_DIR", root}, {"NETSERVER_LOG_MAX_SIZE", "4096"}, {"NETSERVER_LOG_MAX_FILES", "1"}}, {},
            "write-long");
    }
    const std::string current = FileBelow(root);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Native(current).parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"netcommlog.1.log", "netcommlog.log"}));
    const std::string older = current.substr(0, current.size() - 4) + ".1.log";
    EXPECT_EQ(Messages(ReadFile(Native(older))), std::vector<std::string>{send});
    EXPECT_EQ(
        Messages(ReadFile(Native(current))),
        (std::vector<std::string>{"IP:127.0.0.2, Recv:2,go", "Closed:127.0.0.2, the server stopped", "Net Stop"}));
  }
}

// The same controls through Server.hpp: the folder, the lines and the body
// limit each reach the log.
TEST_F(LogSettingsTest, TheServerHppControlsReplaceTheEnvironmentsBeforeTheFirstServer) {
  const struct {
    const char* lines;
    const char* body;
    std::vector<std::string> middle;
  } cases[] = {
      {"all", "3", MessageLines(3)}, {"all", "whole", MessageLines(std::string::npos)}, {"events", "whole", {}}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lines) + ", body " + c.body);
    const std::string fromEnvironment = base + "/hpp-env" + std::to_string(i);
    const std::string fromHpp = base + "/hpp" + std::to_string(i++);
    Serve({{"NETSERVER_LOG_DIR", fromEnvironment}, {"NETSERVER_LOG", "events"}, {"NETSERVER_LOG_BODY", "1"}}, {},
          "serve-hpp", ProgramDir(), {fromHpp, c.lines, c.body});
    EXPECT_EQ(Messages(ReadFile(Native(FileBelow(fromHpp)))), Expected(c.middle));
    EXPECT_FALSE(fs::exists(Native(fromEnvironment)));
  }
}

// A host that uses spdlog itself, with a logger named like the library's,
// and resets spdlog's pattern, level and registry once the server exists:
// the library's lines keep their layout, the host's logger stays.
TEST_F(LogSettingsTest, AHostUsingSpdlogItselfLeavesTheLibrarysLinesAlone) {
  const std::string root = base + "/spdlog";
  Serve({{"NETSERVER_LOG_DIR", root}}, {}, "serve-spdlog");
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(root)))), Expected(MessageLines(std::string::npos)));
}

// Any folder name, also one outside the system's code page (Windows), and
// a path longer than the old 260-character limit.
TEST_F(LogSettingsTest, FolderNamesOfAnyScriptAndLengthWork) {
  const std::string cyrillicCjk = "\xd0\xb6\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb_\xe6\x97\xa5\xe5\xbf\x97";
  std::string longer = base + "/long";
  while (longer.size() < 300) longer += "/" + std::string(40, 'd');
  for (const std::string& root : {base + "/" + cyrillicCjk, longer}) {
    SCOPED_TRACE(root);
    Serve({{"NETSERVER_LOG_DIR", root}});
    EXPECT_EQ(Messages(ReadFile(Native(FileBelow(root)))), Expected(MessageLines(std::string::npos)));
  }
}

// The usual location below a program whose folder is named outside the
// system's code page (Windows: the executable's path is read as UTF-16).
TEST_F(LogSettingsTest, AProgramInAFolderNamedInAnyScriptLogsBelowItsOwnFolder) {
  const std::string folder =
      base + "/\xd0\xbf\xd1\x80\xd0\xbe\xd0\xb3\xd1\x80\xd0\xb0\xd0\xbc\xd0\xbc\xd0\xb0_\xe7\xa8\x8b\xe5\xba\x8f";
  fs::create_directories(Native(folder));
  std::vector<std::string> files = {std::string("log_settings_host") + kExeSuffix};
#if defined(_WIN32)
  files.push_back(LOG_SETTINGS_HOST_DLL);  // found beside the program; the build's library path has the rest
#endif
  for (const std::string& file : files) {
    fs::copy_file(Native(ProgramDir() + "/" + file), Native(folder + "/" + file));
  }
  Serve({}, {}, "serve", folder);
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(folder + "/Trade/log/vexmora_agent")))),
            Expected(MessageLines(std::string::npos)));
}

// Where no file can be written, the host is served all the same.
TEST_F(LogSettingsTest, AnUnwritableLogNeverStopsTheHost) {
  std::ofstream(Native(base + "/plain")) << "a file, not a folder\n";
  fs::create_directories(Native(base + "/dated"));
  std::ofstream(Native(base + "/dated/agent_" + Today())) << "a file where the dated folder goes\n";
  for (const std::string& root : {base + "/plain/log", base + "/dated"}) {
    SCOPED_TRACE(root);
    Serve({{"NETSERVER_LOG_DIR", root}});
    EXPECT_FALSE(fs::exists(Native(FileBelow(root))));
  }
}

// With NETSERVER_LOG_UTC=1 the line times and the dated folder follow UTC,
// without it the local clock, here that of a zone 9 hours ahead of UTC all
// year. Windows runtimes read TZ in their own form (JST-9), which Wine
// applies too when the host starts.
TEST_F(LogSettingsTest, LineTimesAndTheDatedFolderFollowUtcOrTheLocalClock) {
#if defined(_WIN32)
  ScopedEnv zone("TZ", "JST-9");
#else
  if (!fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) GTEST_SKIP() << "needs the time zone data (tzdata)";
  ScopedEnv zone("TZ", "Asia/Tokyo");
#endif
  for (const bool utc : {true, false}) {
    SCOPED_TRACE(utc ? "NETSERVER_LOG_UTC=1" : "unset");
    const std::int64_t offset = utc ? 0 : 9 * 3600;
    const std::string root = base + (utc ? "/utc" : "/local");
    std::map<std::string, std::string> variables = {{"NETSERVER_LOG_DIR", root}};
    if (utc) variables["NETSERVER_LOG_UTC"] = "1";
    const std::int64_t start = NetServer::platform::Time64();
    Serve(variables);
    const std::int64_t end = NetServer::platform::Time64();
    // The clock the log should follow, at the start and at the end.
    std::tm before{}, after{};
    NetServer::platform::UtcTime(start + offset, before);
    NetServer::platform::UtcTime(end + offset, after);

    std::vector<std::string> dated;
    for (const auto& entry : fs::directory_iterator(Native(root))) dated.push_back(entry.path().filename().string());
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_TRUE(dated[0] == "agent_" + DateOf(before) || dated[0] == "agent_" + DateOf(after)) << dated[0];

    const std::vector<std::string> lines =
        testing_support::SplitLines(ReadFile(Native(root + "/" + dated[0] + "/netcommlog.log")));
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : {lines.front(), lines.back()}) {
      const std::int64_t shown = LineTime(line);
      EXPECT_GE(shown, AsUtcSeconds(before) - 1) << line;
      EXPECT_LE(shown, AsUtcSeconds(after) + 1) << line;
    }
  }
}

// The usual folder that cannot be made (here a plain file stands where its
// first folder goes, which stops root as well, and under Wine too) gives
// way to the user's state folder, and standard error says where the log
// went. A folder the operator named does not: the log is left out, as for
// any folder that cannot be written.
TEST_F(LogSettingsTest, AUsualFolderThatCannotBeMadeGivesWayToTheUsersStateFolder) {
  const std::string program = CopyHost(base + "/program");
  std::ofstream(Native(program + "/Trade")) << "a file where the log's folder goes\n";
  const std::string state = base + "/state";
#if defined(_WIN32)
  ScopedEnv stateHome("LOCALAPPDATA", state.c_str());
#else
  ScopedEnv stateHome("XDG_STATE_HOME", state.c_str());
#endif
  const std::string errors = ServeCapturing({}, program);
  const std::string fallback = state + "/netserver";
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(fallback)))), Expected(MessageLines(std::string::npos)));
  EXPECT_NE(errors.find("cannot use the log folder "), std::string::npos) << errors;
  EXPECT_NE(errors.find("Trade/log/vexmora_agent ("), std::string::npos) << errors;
  EXPECT_NE(errors.find("writing the log below " + fallback + " instead"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("cannot write the log file"), std::string::npos) << errors;

  fs::remove_all(Native(state));
  const std::string named = program + "/Trade/log";
  const std::string namedErrors = ServeCapturing({{"NETSERVER_LOG_DIR", named}}, program);
  EXPECT_FALSE(fs::exists(Native(state))) << "a folder the operator named is not replaced";
  EXPECT_NE(namedErrors.find("NetServer: cannot write the log file "), std::string::npos) << namedErrors;
  EXPECT_EQ(namedErrors.find("writing the log below"), std::string::npos) << namedErrors;
}

#if !defined(_WIN32)
// A user who may not write the program's folder (an install under a system
// folder): runs the host as nobody with the usual log location.
TEST_F(LogSettingsTest, AUserWhoMayNotWriteTheProgramsFolderIsServed) {
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> probe = asNobody;
  probe.push_back(ProgramDir() + "/log_settings_host");
  probe.push_back("probe");
  if (geteuid() != 0 || access(asNobody[0].c_str(), X_OK) != 0 || RunHost(probe).exitCode != 0) {
    GTEST_SKIP() << "needs root, setpriv, and a build folder that user nobody may run programs from";
  }
  Serve({}, asNobody);

  // That user's log goes below its state folder instead.
  const std::string state = base + "/nobody-state";
  fs::create_directories(state);
  ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
  {
    ScopedEnv stateHome("XDG_STATE_HOME", state.c_str());
    Serve({}, asNobody);
  }
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(state + "/netserver")))), Expected(MessageLines(std::string::npos)));

  // A log folder this user may not write is reported with that reason, not
  // as a missing folder.
  const std::string locked = base + "/locked";
  fs::create_directories(locked);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  const std::string errors = base + "/stderr.txt";
  std::vector<std::string> capturing = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors, "sh"};
  capturing.insert(capturing.end(), asNobody.begin(), asNobody.end());
  Serve({{"NETSERVER_LOG_DIR", locked + "/log"}}, capturing);
  const std::string text = ReadFile(Native(errors));
  EXPECT_NE(text.find("cannot create the folder " + locked + "/log: permission denied (EACCES 13)"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
}
#endif

}  // namespace
