// Process inspection and namespace matching over a fake /proc tree in a temporary directory.
#include "agents/sys/ps/procinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "agents/sys/ps/netns.h"
#include "log/log.h"
#include "testing/test_kit.h"

namespace bm::sys::ps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A socket table row with local address `local`, state `st` and inode `inode`.
std::string row(int sl, std::string_view local, std::string_view st, std::string_view inode) {
  return fmt::format(
      "{:4}: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000   999        0 {} 1 "
      "0000000000000000 100 0 0 10 0\n",
      sl, local, st, inode);
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("sys/kernel/osrelease", "6.1.0-18-amd64\n");
    dir_.write("1/ns/net", "");
    dir_.write("1/ns/user", "");
    log::SetLevel(log::INFO);
  }
  void TearDown() override { log::SetLevel(log::INFO); }

  void link(const std::string& rel, const std::string& target) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

  // A process in its own namespace named by HOSTNAME, listening on the given table rows whose
  // inodes its descriptors link to.
  void process(int pid, std::string_view environ, std::string_view tcp, std::string_view tcp6,
               const std::vector<std::string>& fd_links) {
    std::string dir = std::to_string(pid);
    dir_.write(dir + "/ns/net", "");
    dir_.write(dir + "/environ", environ);
    dir_.write(dir + "/net/tcp", std::string(kHeader) + std::string(tcp));
    dir_.write(dir + "/net/tcp6", std::string(kHeader) + std::string(tcp6));
    fs::create_directories(fs::path(root_) / dir / "fd");
    for (size_t i = 0; i < fd_links.size(); ++i) {
      link(dir + "/fd/" + std::to_string(i + 3), fd_links[i]);
    }
  }

  ProcFs proc() const {
    return ProcFs(root_, [this](ns_pid pid, int /*fd*/) { return user_owned_.count(pid) == 0; });
  }

  bm::testkit::TempDir dir_{"bm_fakeproc"};
  std::string root_ = dir_.path();
  std::set<ns_pid> user_owned_;  // processes whose namespace an unprivileged user made
};

TEST_F(FakeProc, ContainerNames) {
  const std::string hex64(64, 'A');
  struct Case {
    std::string_view name;
    std::string environ;  // empty: no environ file
    std::string cgroup;   // empty: no cgroup file
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"upper-case hostname", std::string("PATH=/bin\0HOSTNAME=0123456789AB\0", 31), "",
       "HN=0123456789ab"},
      {"trimmed", std::string("HOSTNAME= abcdef012345 \0", 24), "", "HN=abcdef012345"},
      {"first HOSTNAME only", std::string("HOSTNAME=web\0HOSTNAME=0123456789ab\0", 35), "",
       std::nullopt},
      {"hostname 11 digits", std::string("HOSTNAME=0123456789a\0", 21), "", std::nullopt},
      {"hostname not hex", std::string("HOSTNAME=0123456789ag\0", 22), "", std::nullopt},
      {"other value falls back to cgroup", std::string("HOSTNAME=web-1\0", 15),
       "12:devices:/docker/" + hex64 + "\n", "HN=aaaaaaaaaaaa"},
      {"cgroup on a later line", "", "1:name=systemd:/\n4:devices:/docker/" + hex64 + "\n0::/\n",
       "HN=aaaaaaaaaaaa"},
      {"cgroup 63 digits", "", "12:devices:/docker/" + hex64.substr(1) + "\n", std::nullopt},
      {"cgroup 65 digits", "", "12:devices:/docker/" + hex64 + "A\n", std::nullopt},
      {"cgroup without newline", "", "12:devices:/docker/" + hex64, std::nullopt},
      {"cgroup hierarchy 0", "", "0:devices:/docker/" + hex64 + "\n", std::nullopt},
      {"cgroup hierarchy not a number", "", "x:devices:/docker/" + hex64 + "\n", std::nullopt},
      {"cgroup v2 docker scope", "", "0::/system.slice/docker-" + hex64 + ".scope\n", std::nullopt},
      {"nothing readable", "", "", std::nullopt},
  };
  int pid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = std::to_string(++pid);
    fs::create_directories(fs::path(root_) / dir);
    if (!c.environ.empty()) {
      dir_.write(dir + "/environ", c.environ);
    }
    if (!c.cgroup.empty()) {
      dir_.write(dir + "/cgroup", c.cgroup);
    }
    EXPECT_EQ(proc().getContainerName(pid), c.want);
  }
}

TEST_F(FakeProc, SocketTableRowsSilentAndWarnedLines) {
  std::string table = std::string(kHeader) + row(0, "0100007F:18EB", "0A", "111") + "\n" +
                      "   0\n" + "0 0\n" + "   1: a b c d\n" +
                      row(2, "00000000:18EB", "01", "112") +
                      "   3: partial last line without newline a b c d e f g";
  dir_.write("7/net/tcp", table);
  ::testing::internal::CaptureStderr();
  std::vector<SocketRow> rows = proc().readSocketTable(root_ + "/7/net/tcp");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "0100007F:18EB");
  EXPECT_EQ(rows[0][9], "111");
  EXPECT_EQ(rows[1][3], "01");
  // Line 5 after the header is the only one warned about; empty and "0"-only lines are silent.
  std::string want = fmt::format(
      "Error parsing {}/7/net/tcp line 5 [\"   1: a b c d\\n\"]->[1: a b c d] with header "
      "[\"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\\n\"]: <nil>\n",
      root_);
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(err.find("Error parsing", err.find(want) + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("partial"), std::string::npos) << err;

  // A missing table is a debug line and no rows.
  log::SetLevel(log::DEBUG);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(proc().readSocketTable(root_ + "/8/net/tcp").empty());
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("Warning: unable to open {0}/8/net/tcp : open {0}/8/net/tcp: no "
                                 "such file or directory",
                                 root_)),
            std::string::npos)
      << err;
}

TEST_F(FakeProc, OpenFilesInNameOrder) {
  link("9/fd/10", "socket:[3]");
  link("9/fd/2", "/dev/null");
  link("9/fd/1", "pipe:[7]");
  EXPECT_EQ(proc().getOpenFiles(9),
            (std::vector<std::string>{"pipe:[7]", "socket:[3]", "/dev/null"}));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(proc().getOpenFiles(10).empty());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("Error opening {0}/10/fd/ : open {0}/10/fd/: no such file or "
                                 "directory",
                                 root_)),
            std::string::npos)
      << err;
}

TEST(ParseAddrFromProcTest, Forms) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"0100007F:18EB", "127.0.0.1:6379"},
      {"0500000A:0050", "10.0.0.5:80"},
      {"00000000:18EB", "0.0.0.0:6379"},
      {"00000000000000000000000001000000:18EB", "[::1]:6379"},
      {"00000000000000000000000000000000:18EB", "[::]:6379"},
      {"B80D0120000000000000000001000000:FFFF", "[2001:db8::1]:65535"},
      {"0000000000000000FFFF00000500000A:18EB", "10.0.0.5:6379"},  // IPv4-mapped
      {"0100007f:0", "127.0.0.1:0"},
      {"0100007F:0FFFF", "127.0.0.1:65535"},
      {"0100007F:10000", std::nullopt},  // port over FFFF
      {"100007F:18EB", std::nullopt},    // 7 digits
      {"0000000000000000000000000100000:18EB", std::nullopt},
      {"0100007G:18EB", std::nullopt},
      {"0100007F", std::nullopt},
      {"0100007F:18EB:1", std::nullopt},
      {"0100007F:", std::nullopt},
      {"0100007F:-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = parseAddrFromProc(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(SocketInodeTest, Links) {
  EXPECT_EQ(socketInode("socket:[12345]"), "12345");
  EXPECT_EQ(socketInode("socket:[1]x"), "1");
  EXPECT_EQ(socketInode("socket:[]"), "");
  EXPECT_EQ(socketInode("socket:[12"), "");
  EXPECT_EQ(socketInode("pipe:[12]"), "");
  EXPECT_EQ(socketInode(" socket:[12]"), "");
}

TEST_F(FakeProc, ListenSocketsOfOwnDescriptors) {
  // 201 listens (v4 and v6); 202 is an established socket; 203 is another process's listener;
  // 204 appears twice in the table and is therefore ambiguous.
  std::string tcp = row(0, "0100007F:18EB", "0A", "201") + row(1, "0100007F:18EB", "01", "202") +
                    row(2, "0100007F:1F90", "0A", "203") + row(3, "0100007F:1F91", "0A", "204") +
                    row(4, "0200007F:1F91", "0A", "204");
  std::string tcp6 = row(0, "00000000000000000000000001000000:18EB", "0A", "205");
  process(50, "", tcp, tcp6,
          {"socket:[205]", "socket:[202]", "socket:[201]", "/dev/null", "socket:[204]"});
  log::SetLevel(log::DEBUG);
  ::testing::internal::CaptureStderr();
  std::vector<SocketRow> rows = proc().getListenSockets(50);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 2u);
  // Descriptor order ("3" links 205, "5" links 201).
  EXPECT_EQ(rows[0][9], "205");
  EXPECT_EQ(rows[1][9], "201");
  EXPECT_NE(err.find("GLS pid 50 has 1 sockets matching inode 205"), std::string::npos) << err;
  EXPECT_NE(err.find("GLS pid 50 socket binding for inode 201: '127.0.0.1:6379'"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("GLS pid 50 has 2 sockets matching inode 204"), std::string::npos) << err;
  EXPECT_EQ(err.find("inode 202"), std::string::npos) << err;
}

// Namespace matching over the same kind of tree.
class FakeNamespaces : public FakeProc {
 protected:
  static constexpr std::string_view kEnv{"HOSTNAME=0123456789ab\0", 22};

  // A container process listening on 127.0.0.1:6379 and [::1]:6379, in that descriptor order.
  void container(int pid, std::string_view environ = kEnv) {
    std::string i4 = std::to_string(pid * 10);
    std::string i6 = std::to_string(pid * 10 + 1);
    process(pid, environ, row(0, "0100007F:18EB", "0A", i4),
            row(0, "00000000000000000000000001000000:18EB", "0A", i6),
            {"socket:[" + i4 + "]", "socket:[" + i6 + "]"});
  }

  std::unique_ptr<NetNamespaces> namespaces() {
    auto n = std::make_unique<NetNamespaces>(proc());
    n->EnableNamespaces();
    return n;
  }
};

TEST_F(FakeNamespaces, SupportFromKernelRelease) {
  struct Case {
    std::optional<std::string> release;
    bool want;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64\n", true},
      {"3.0\n", true},
      {"2.6.32-754.el6\n", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release.value_or("<none>"));
    fs::remove(fs::path(root_) / "sys/kernel/osrelease");
    if (c.release) {
      dir_.write("sys/kernel/osrelease", *c.release);
    }
    auto n = namespaces();
    EXPECT_EQ(n->supported(), c.want);
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/1/ns/net").c_str(), &st), 0);
    EXPECT_EQ(n->hostInode(), c.want ? st.st_ino : 0);
  }
}

// Only process 1 names the host's namespace: when it cannot be read, the agent's own namespace
// does not stand in for it (the agent may run in a container itself), and support stays off.
TEST_F(FakeNamespaces, HiddenProcessOneLeavesSupportOff) {
  container(100);
  link("self/ns/net", "/proc/self/ns/net");
  link("self/ns/user", "/proc/self/ns/user");
  fs::remove(fs::path(root_) / "1/ns/net");
  auto n = namespaces();
  EXPECT_FALSE(n->supported());
  EXPECT_EQ(n->hostInode(), 0u);
  EXPECT_TRUE(n->getBindingsPIDs(ParseBindings("HN=0123456789ab@(127.0.0.1:6379)", false)).empty());
}

// The owner check with the kernel's answer: a namespace counts as the host's only when its owner
// is process 1's user namespace; with that hidden, the agent's own user namespace never stands in.
TEST(OwnerCheckTest, OnlyProcessOneNamesTheInitialUserNamespace) {
  struct stat own {};
  if (::stat("/proc/self/ns/user", &own) != 0) {
    GTEST_SKIP() << "no user namespace files in /proc";
  }
  struct Case {
    std::string name;
    std::string one_user;  // the target of 1/ns/user, or none
    bool want;
  };
  const Case cases[] = {{"process 1 in the agent's user namespace", "/proc/self/ns/user", true},
                        {"process 1 hidden", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bm::testkit::TempDir dir("bm_owner");
    auto put = [&](const std::string& rel, const std::string& target) {
      fs::path p = fs::path(dir.path()) / rel;
      fs::create_directories(p.parent_path());
      fs::create_symlink(target, p);
    };
    put("77/ns/net", "/proc/self/ns/net");
    put("self/ns/user", "/proc/self/ns/user");
    if (!c.one_user.empty()) {
      put("1/ns/user", c.one_user);
    }
    EXPECT_EQ(ProcFs(dir.path()).netNamespaceOwnedByHost(77), c.want);
  }
}

TEST_F(FakeNamespaces, MatchingProcesses) {
  container(100);
  container(300, std::string_view("HOSTNAME=ffffffffffff\0", 22));  // another container
  // A server in the host's namespace: its ns/net is the host's file.
  container(400);
  fs::remove(fs::path(root_) / "400/ns/net");
  fs::create_hard_link(fs::path(root_) / "1/ns/net", fs::path(root_) / "400/ns/net");
  // A namespace an unprivileged user made, with the same name and sockets.
  container(500);
  user_owned_.insert(500);
  // Same sockets, no name.
  container(600, std::string_view("PATH=/bin\0", 10));
  fs::create_directories(fs::path(root_) / "self");
  dir_.write("42", "not a directory");

  auto n = namespaces();
  ASSERT_TRUE(n->supported());
  struct Case {
    std::string_view binding;
    std::vector<ns_pid> want;
  };
  const Case cases[] = {
      {"HN=0123456789ab@(127.0.0.1:6379,[::1]:6379)", {100}},
      {"HN=0123456789ab@(127.0.0.1:6379)", {100}},  // one of two listening items
      {"HN=0123456789ab@([::1]:6379)", {100}},
      {"HN=0123456789ab@([::1]:6379,127.0.0.1:6379)", {}},  // same count, other order
      {"HN=0123456789ab@(127.0.0.1:6380)", {}},
      {"HN=ffffffffffff@(127.0.0.1:6379)", {300}},
      {"HN=000000000000@(127.0.0.1:6379)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    EXPECT_EQ(n->getBindingsPIDs(ParseBindings(c.binding, false)), c.want);
  }
  EXPECT_EQ(String(n->getProcessBindingsNS(100, false)),
            "HN=0123456789ab@(127.0.0.1:6379,[::1]:6379)");
  for (ns_pid pid : {400, 500, 600, 1}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(n->getProcessBindingsNS(pid, false));
  }
}

TEST_F(FakeNamespaces, SetupRefusals) {
  container(100);
  container(120);
  container(130, std::string_view("HOSTNAME=ffffffffffff\0", 22));
  auto n = namespaces();
  struct Case {
    std::string_view binding;
    bool want;
    std::string_view log;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", true, ""},
      {"HN=0123456789ab@(127.0.0.1:6379)", false,
       "Bindings HN=0123456789ab@(127.0.0.1:6379) match 2>1 PIDs: [100 120]"},
      {"HN=aaaaaaaaaaaa@(127.0.0.1:6379)", false,
       "SetupNetNamespace cannot match bindings HN=aaaaaaaaaaaa@(127.0.0.1:6379)"},
      // One match, but a regular file is no namespace to join.
      {"HN=ffffffffffff@(127.0.0.1:6379)", false, "Cannot join net namespace of PID 130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(n->SetupNetNamespace(ParseBindings(c.binding, false)), c.want);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.log.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
  }
  EXPECT_EQ(n->joinedPid(), 0u);
  EXPECT_TRUE(n->SetupNetNamespace(std::nullopt));
  // Nothing joined: the default namespace stays, and work runs on the calling thread.
  n->SetDefaultNetNamespace()();
  EXPECT_EQ(n->RunInNetNamespace([] { return std::this_thread::get_id(); }),
            std::this_thread::get_id());
}

TEST_F(FakeNamespaces, NoSupportMatchesNothing) {
  container(100);
  dir_.write("sys/kernel/osrelease", "2.6.32\n");
  auto n = namespaces();
  EXPECT_FALSE(n->supported());
  EXPECT_FALSE(n->getProcessBindingsNS(100, false));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(n->SetupNetNamespace(ParseBindings("HN=0123456789ab@(127.0.0.1:6379)", false)));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SetupNetNamespace cannot match bindings"), std::string::npos) << err;
}

}  // namespace
}  // namespace bm::sys::ps
