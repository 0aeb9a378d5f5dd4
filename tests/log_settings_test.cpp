// The log as an operator controls it: a host program is run once per
// setting (they are read once per process), serves a client, and the log
// folder it leaves is checked. Also the settings themselves, and a host
// whose log cannot be written at all.
#include <gtest/gtest.h>

#include <algorithm>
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

const char* const kVariables[] = {"NETSERVER_LOG_DIR", "NETSERVER_LOG", "NETSERVER_LOG_BODY"};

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
  Serve({{"NETSERVER_LOG_DIR", fromEnvironment}, {"NETSERVER_LOG_BODY", "3"}}, {}, "serve-c", ProgramDir(), {fromC});
  EXPECT_EQ(Messages(ReadFile(Native(FileBelow(fromC)))), Expected({}));
  EXPECT_FALSE(fs::exists(Native(fromEnvironment)));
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
  files.push_back("NetServer.dll");  // found beside the program; the build's library path has the rest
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
