// The service commands against a staged system root, with a recording `systemctl` on PATH, for
// both programs: they run the same commands and differ only in the names below.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {
namespace fs = std::filesystem;

// The paths here are written as the program prints them, without the staged root, so a test must
// put root() in front before touching the disk. The description ends in a newline so that a search
// for it matches the whole line of the unit.
struct ProgramNames {
  std::string binary;  // under the build folder
  std::string name;
  std::string unit;
  std::string prefix;
  std::string stateDir;
  std::string description;
};

const ProgramNames kRelay{"cmd/tavrin-relay/tavrin-relay",
                          "tavrin-relay",
                          "tavrin-relay.service",
                          "/opt/tavrin-relay",
                          "/var/lib/tavrin-relay",
                          "Description=Tavrin Relay (public relay and web manager)\n"};
const ProgramNames kConnector{"cmd/tavrin-connector/tavrin-connector",
                              "tavrin-connector",
                              "tavrin-connector.service",
                              "/opt/tavrin-connector",
                              "/var/lib/tavrin-connector",
                              "Description=Tavrin Connector (home connector and web manager)\n"};

void PrintTo(const ProgramNames& names, std::ostream* out) { *out << names.name; }

// SetUp creates run/systemd/system because the commands take that folder as the sign of a running
// systemd and refuse without it. The call log does not exist until the first systemctl call, so
// its absence proves that none was made.
class StagedSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/run/systemd/system");
    fs::create_directories(dir_ / "bin");
    // "$*" joins the arguments, so one call becomes one log line: `systemctl enable
    // tavrin-relay.service` is recorded as "enable tavrin-relay.service". The script does nothing
    // else, so no service is started or stopped.
    test::writeFile(dir_ / "bin/systemctl", "#!/bin/sh\necho \"$*\" >> \"" + calls() + "\"\n");
    ::chmod((dir_ / "bin/systemctl").c_str(), 0755);
  }

  std::string root() const { return dir_ / "root"; }
  std::string calls() const { return dir_ / "systemctl.log"; }

  // The staged bin folder comes first on PATH so that its systemctl is found before the machine's
  // own. The program's path is inserted ahead of the arguments, so callers pass only the command
  // and its options.
  test::ProcessResult runProgram(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), test::builtProgram(binary));
    std::string path = (dir_ / "bin") + ":" + std::getenv("PATH");
    return test::runProcess(args, {{"TAVRIN_SYSTEM_ROOT", root()}, {"PATH", path}, {"HOME", dir_.path()}});
  }

  test::TempDir dir_;
};

class ServiceCommandTest : public StagedSystem, public ::testing::WithParamInterface<ProgramNames> {
 protected:
  const ProgramNames& names() const { return GetParam(); }
  // The place on disk, as opposed to names().prefix, which is what messages and the unit file
  // show: /opt/tavrin-relay becomes /opt/tavrin-relay below root().
  std::string prefix() const { return root() + names().prefix; }
  std::string unitFile() const { return root() + "/etc/systemd/system/" + names().unit; }
  test::ProcessResult run(std::vector<std::string> args) { return runProgram(names().binary, std::move(args)); }
  // Reads the link's own text without following it, so the result stays relative to the prefix. A
  // missing link throws, which fails the test.
  std::string link(const std::string& name) const { return fs::read_symlink(prefix() + "/" + name).string(); }
};

// One continuous story: each step works on the links, files and call log that the steps before it
// left, so the order matters.
TEST_P(ServiceCommandTest, InstallUpdateRollbackUninstall) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a service needs root";
  const ProgramNames& n = names();
  auto first = run({"install"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::string firstRelease = link("current");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. What follows "1.0.0-" differs between releases and is not fixed here.
  EXPECT_EQ(firstRelease.rfind("releases/1.0.0-", 0), 0u) << firstRelease;
  std::string installed = prefix() + "/" + firstRelease + "/" + n.name;
  EXPECT_EQ(test::readFile(installed), test::readFile(test::builtProgram(n.binary)));
  EXPECT_EQ(test::fileMode(installed), 0755u);
  // After a first install there is nothing to go back to, so the link must be absent rather than
  // point at the same release.
  EXPECT_FALSE(fs::exists(prefix() + "/previous"));
  EXPECT_EQ(first.out, "Installed " + n.name + " 1.0.0 in " + n.prefix + "/" + firstRelease + "; " + n.unit +
                           " enabled and restarted.\nState directory: " + n.stateDir +
                           " (read bootstrap-token there to sign in).\n");

  std::string unit = test::readFile(unitFile());
  EXPECT_EQ(test::fileMode(unitFile()), 0644u);
  // ExecStart goes through the current link, not a release folder, so the same unit text stays
  // right after an update or rollback moves the link.
  for (const std::string& line : {n.description,
                                  "ExecStart=" + n.prefix + "/current/" + n.name + " serve --config-dir " + n.stateDir + "\n",
                                  "StateDirectory=" + n.name + "\n", std::string("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"),
                                  std::string("DynamicUser=yes\n")}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
  }
  // Comparing the whole log fixes the order as well: systemd has to reload its units before it can
  // enable and restart the new one. It also shows that install made no further calls.
  EXPECT_EQ(test::readFile(calls()), "daemon-reload\nenable " + n.unit + "\nrestart " + n.unit + "\n");

  // An update in the same second still gets a release folder of its own.
  auto second = run({"update"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  std::string secondRelease = link("current");
  EXPECT_NE(secondRelease, firstRelease);
  EXPECT_EQ(link("previous"), firstRelease);

  // The two links trade places: current B with previous A becomes current A with previous B, so
  // the newer release stays reachable.
  auto back = run({"rollback"});
  ASSERT_EQ(back.exitCode, 0) << back.err;
  EXPECT_EQ(link("current"), firstRelease);
  EXPECT_EQ(link("previous"), secondRelease);

  // The recording systemctl starts no service, so systemd does not create the state directory; the
  // test makes it to give uninstall something to keep.
  const std::string kept = root() + n.stateDir + "/kept.json";
  fs::create_directories(root() + n.stateDir);
  test::writeFile(kept, "{}");
  auto gone = run({"uninstall"});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_EQ(gone.out, "Removed " + n.unit + "; configuration in " + n.stateDir + " and releases under " + n.prefix +
                          " were kept.\n");
  EXPECT_FALSE(fs::exists(unitFile()));
  EXPECT_TRUE(fs::exists(installed)) << "releases are kept";
  EXPECT_TRUE(fs::exists(kept)) << "configuration is kept";
  // The log also holds the calls of install and update, so only its end is compared: the restart
  // from the rollback, then the two calls of uninstall. The leading newline makes the restart
  // match from the start of its line.
  std::string log = test::readFile(calls());
  EXPECT_TRUE(log.ends_with("\nrestart " + n.unit + "\ndisable --now " + n.unit + "\ndaemon-reload\n")) << log;
}

// A unit the Debian package ships counts as an installed service for apply, and uninstall leaves
// it to the package manager.
TEST_P(ServiceCommandTest, APackagedUnitIsTheInstalledService) {
  if (::geteuid() != 0) GTEST_SKIP() << "uninstall needs root";
  const std::string packaged = root() + "/lib/systemd/system/" + names().unit;
  fs::create_directories(fs::path(packaged).parent_path());
  test::writeFile(packaged, "[Unit]\n");
  // Nothing is set up for apply to succeed with, so its exit code is left open; only the complaint
  // about a missing service is ruled out.
  auto apply = run({"apply", "--config-dir", dir_ / "state"});
  EXPECT_EQ(apply.err.find("the systemd service is not installed"), std::string::npos) << apply.err;
  auto gone = run({"uninstall"});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  EXPECT_TRUE(fs::exists(packaged));
  // No `disable --now` is logged, as that would stop and disable the packaged service.
  EXPECT_EQ(test::readFile(calls()), "daemon-reload\n");
}

// The index follows the order of Values, so kRelay has to stay first. The programs' own names
// cannot serve as suffixes because test names may not contain a dash.
INSTANTIATE_TEST_SUITE_P(BothPrograms, ServiceCommandTest, ::testing::Values(kRelay, kConnector),
                         [](const auto& info) { return info.index == 0 ? "Relay" : "Connector"; });

// The relay refuses --enable-lan; the connector's own use of it is in the connector tests.
TEST_F(StagedSystem, RelayRefusals) {
  auto run = [&](std::vector<std::string> args) { return runProgram("cmd/tavrin-relay/tavrin-relay", std::move(args)); };
  struct Case {
    std::vector<std::string> args;
    bool withSystemd;
    std::string err;
  };
  // The first case keeps systemd present so that the option alone is the reason for refusal. Its
  // message is the same without root, so the option is judged before the privileges. The other
  // cases remove systemd, which yields one message for any user.
  const Case cases[] = {
      {{"install", "--enable-lan"}, true, "Operation failed: --enable-lan is only supported by Connector\n"},
      {{"install"}, false, "Operation failed: requires Linux, systemd and root\n"},
      {{"update", "--prefix", "/srv/tr"}, false, "Operation failed: requires Linux, systemd and root\n"},
      {{"rollback"}, false, "Operation failed: requires Linux, systemd and root\n"},
      {{"uninstall"}, false, "Operation failed: requires Linux, systemd and root\n"},
  };
  // Only root can tell a missing systemd from missing rights. Once the folder is back, rollback
  // gets past that check and fails on the lack of an earlier release instead.
  if (::geteuid() == 0) {
    fs::remove_all(root() + "/run/systemd");
    auto r = run({"rollback"});
    EXPECT_EQ(r.err, "Operation failed: requires Linux, systemd and root\n");
    fs::create_directories(root() + "/run/systemd/system");
    auto none = run({"rollback"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no previous release"), std::string::npos) << none.err;
  }
  for (const Case& c : cases) {
    // The folder is set or removed for each case, so no case depends on what the one before it
    // left.
    if (c.withSystemd) {
      fs::create_directories(root() + "/run/systemd/system");
    } else {
      fs::remove_all(root() + "/run/systemd");
    }
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_FALSE(fs::exists(root() + "/opt/tavrin-relay")) << "a refused command installs nothing";
  // This covers the rollbacks above too: not one refused command got as far as calling systemctl.
  EXPECT_FALSE(fs::exists(calls()));
}

}  // namespace
}  // namespace tavrin
