// Trust at the rendezvous, with the other user's side played by a process of another user id:
// socket directories refused for serving and for connecting, an impostor server that holds the
// socket path, and two servers started at the same moment. Every child is reaped; every wait is
// bounded.
#include "peerprocess.h"
#include "testkit.h"

#include <processrounds.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <reports.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace narvo = zelk::proglibs::narvo;
using namespace testkit;
using ::testing::HasSubstr;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNobody = "65534";

bool Root() { return ::geteuid() == 0; }

// Sockets of the whole system that listen at `path`, from /proc/net/unix (a listener whose file
// was removed still shows its path there).
int ListenersAt(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, at;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> at;
    const unsigned long acceptsConnections = 0x10000;  // __SO_ACCEPTCON
    if (at == path && (std::stoul(flags, nullptr, 16) & acceptsConnections) != 0) ++count;
  }
  return count;
}

// A listening socket at `path` that no server of the runtime made: it shows whether a client
// came.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen at " + path);
    }
  }
  ~Listener() { ::close(fd_); }
  bool Reached() {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) ::close(client);
    return client >= 0;
  }

 private:
  int fd_ = -1;
};

class RendezvousTest : public ::testing::Test {
 public:
  RendezvousTest() { ::signal(SIGPIPE, SIG_IGN); }
  bool Traced(const std::string& text) { return reports_.Contains("NARVO", text); }
  // The directory that holds the socket directory: ours, 0700, removed with the test.
  std::string Base() const { return dir_.Path().substr(0, dir_.Path().rfind('/')); }
  // PATH made by the user nobody, in Base (opened to everyone for that, like /tmp).
  void MakeAsNobody(const std::string& path) {
    ASSERT_EQ(::chmod(Base().c_str(), 01777), 0);
    Process maker({"mkdir-as", kNobody, path});
    EXPECT_TRUE(maker.Ready());
    ASSERT_TRUE(maker.Reap(milliseconds(5000)));
    ASSERT_EQ(::chmod(Base().c_str(), 0700), 0);
    struct stat info;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    ASSERT_EQ(info.st_uid, 65534u);
  }

 protected:
  SocketDir dir_;
  testsupport::CapturedReports reports_;
  TestConnector connector_;
};

struct DirCase {
  const char* name;
  // Makes the directory to try under `base`; returns it and where a socket in it really lands
  // (they differ for a symlink), or an empty place when no socket can be put there.
  std::function<void(RendezvousTest&, const std::string& base, std::string& dir,
                     std::string& place)>
      make;
  const char* wrong;
  bool needsRoot;
};

void PrintTo(const DirCase& c, std::ostream* out) { *out << c.name; }

class RefusedDirectories : public RendezvousTest,
                           public ::testing::WithParamInterface<DirCase> {};

// Neither a server nor a client uses the directory: nothing is made in it, nobody listening in
// it is reached, and both say why, naming the path.
TEST_P(RefusedDirectories, AreNeitherServedNorConnectedIn) {
  const DirCase& c = GetParam();
  if (c.needsRoot && !Root()) GTEST_SKIP() << "needs root to act as another user";
  std::string dir, place;
  c.make(*this, Base(), dir, place);
  if (HasFatalFailure()) return;
  std::unique_ptr<Listener> planted;
  if (!place.empty()) planted = std::make_unique<Listener>(place + "/SRV.sock");
  ::setenv("NARVO_SOCKET_DIR", dir.c_str(), 1);
  const std::string why = "socket directory " + dir + " " + c.wrong;

  connector_.Serve("SRV");
  EXPECT_FALSE(narvo::IsServing("SRV"));
  EXPECT_THAT(narvo::LastRefusal("SRV"), HasSubstr(why));
  EXPECT_TRUE(Traced("cannot serve SRV: " + why)) << why;
  struct stat info;
  if (!place.empty()) {
    EXPECT_NE(::lstat((place + "/SRV.lock").c_str(), &info), 0) << "nothing is made in it";
  }

  const auto start = Clock::now();
  EXPECT_EQ(connector_.Open("SRV"), nullptr);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_THAT(narvo::LastRefusal("SRV"), HasSubstr(why));
  EXPECT_TRUE(Traced("cannot connect to " + dir + "/SRV.sock: " + why));
  if (planted) {
    EXPECT_FALSE(planted->Reached()) << "the client must not connect there";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trust, RefusedDirectories,
    ::testing::Values(
        DirCase{"GroupBits",
                [](RendezvousTest&, const std::string& base, std::string& dir, std::string& place) {
                  dir = place = base + "/group";
                  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
                  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
                },
                "has mode 0750: group or others have access", false},
        DirCase{"OtherBits",
                [](RendezvousTest&, const std::string& base, std::string& dir, std::string& place) {
                  dir = place = base + "/other";
                  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
                  ASSERT_EQ(::chmod(dir.c_str(), 0701), 0);
                },
                "has mode 0701: group or others have access", false},
        // Even to a directory that would pass: whoever made the link chose where it leads.
        DirCase{"Symlink",
                [](RendezvousTest&, const std::string& base, std::string& dir, std::string& place) {
                  place = base + "/real";
                  dir = base + "/link";
                  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
                  ASSERT_EQ(::symlink(place.c_str(), dir.c_str()), 0);
                },
                "is a symbolic link, not a directory", false},
        DirCase{"NotADirectory",
                [](RendezvousTest&, const std::string& base, std::string& dir, std::string&) {
                  dir = base + "/file";
                  std::ofstream(dir) << "x";
                },
                "is not a directory", false},
        DirCase{"OwnedByAnotherUser",
                [](RendezvousTest& test, const std::string& base, std::string& dir,
                   std::string& place) {
                  dir = place = base + "/theirs";
                  test.MakeAsNobody(dir);
                },
                "is owned by user id 65534, not by this user id", true}),
    [](const ::testing::TestParamInfo<DirCase>& tried) { return std::string(tried.param.name); });

// A server of another user id holding the socket path, in the socket directory or at a path the
// caller names: the client checks its credentials before the hello and sends it nothing.
TEST_F(RendezvousTest, AnImpostorServerGetsNoByteAndTheClientNothing) {
  if (!Root()) GTEST_SKIP() << "needs root to run the impostor as another user";
  ASSERT_EQ(::mkdir(dir_.Path().c_str(), 0700), 0);
  const std::string theirs = Base() + "/theirs";
  MakeAsNobody(theirs);
  for (const auto& [name, target, path] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"SRV", "", dir_.Socket("SRV")},
           {"NAMED", theirs + "/x.sock", theirs + "/x.sock"}}) {
    SCOPED_TRACE(path);
    Process impostor({"impostor", kNobody, path});
    ASSERT_TRUE(impostor.Ready());
    const auto start = Clock::now();
    EXPECT_EQ(connector_.Open(name, target), nullptr);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    const std::string why = "the server is not trusted: it runs as user id 65534";
    EXPECT_THAT(narvo::LastRefusal(name), HasSubstr(why));
    EXPECT_TRUE(Traced("cannot connect to " + path + ": " + why));
    EXPECT_EQ(impostor.Line(milliseconds(5000)), "bytes 0");
    EXPECT_TRUE(impostor.Reap(milliseconds(5000)));
  }
  EXPECT_EQ(connector_.clientSideEnded, 0);
}

// Two servers of one name started at the same moment, round after round: one serves, the other
// says why it does not, and only one socket ever listens at the path.
TEST_F(RendezvousTest, OfTwoServersStartedAtOnceExactlyOneServes) {
  constexpr int kRounds = testsupport::ProcessRounds(50);
  const std::string path = dir_.Socket("SRV");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Process first({"serve-race", "SRV"}), second({"serve-race", "SRV"});
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(second.Ready());
    ASSERT_TRUE(first.Write("g"));
    ASSERT_TRUE(second.Write("g"));
    const std::string lines[] = {first.Line(milliseconds(5000)), second.Line(milliseconds(5000))};
    const int serving = (lines[0] == "serving") + (lines[1] == "serving");
    ASSERT_EQ(serving, 1) << lines[0] << " / " << lines[1];
    const std::string& refused = lines[0] == "serving" ? lines[1] : lines[0];
    EXPECT_THAT(refused, HasSubstr("refused: another server already serves SRV in " +
                                   dir_.Path() + " (it holds " + dir_.Path() + "/SRV.lock)"));
    EXPECT_EQ(ListenersAt(path), 1);
    auto h = connector_.Open("SRV");
    ASSERT_TRUE(h);
    auto reply = Call(h, 0, kEcho, {'r'});
    ASSERT_TRUE(reply);
    EXPECT_EQ(Text(reply), "r");
    h.reset();
    first.Stop();
    second.Stop();
    ASSERT_TRUE(first.Reap(milliseconds(5000)));
    ASSERT_TRUE(second.Reap(milliseconds(5000)));
    EXPECT_EQ(ListenersAt(path), 0);
  }
}

}  // namespace
