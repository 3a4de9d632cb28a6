// The tunnel's DNS and what comes back after it: resolv.conf exactly as it was (bytes, owner,
// group, mode), across a reboot too; resolved's domains; and macOS's network services, with a
// stand-in networksetup.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helper/mac_dns.hpp"
#include "helper/resolver.hpp"
#include "helper/run_dir.hpp"
#include "support/temp_home.hpp"

namespace orvane::helper {
namespace {

namespace fs = std::filesystem;
using orvane::testing::mode_of;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

const std::vector<std::string> kDns{"10.66.66.1", "fd00::53"};
const std::string kWritten =
    "# Written by vpn-orvane-tunnel while the VPN is connected; the earlier file comes back after.\n"
    "nameserver 10.66.66.1\nnameserver fd00::53\n";

struct Stat {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  ino_t inode;
};

Stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_uid, info.st_gid, info.st_mode & 07777u, info.st_ino};
}

// No resolver service at all: the file method. `tools` is empty until a test puts a stand-in there.
class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "tools"); }

  Paths paths() const {
    return {.tool_path = (dir_.path() / "tools").string(),
            .run_dir = dir_.path() / "run",
            .state_dir = dir_.path() / "state",
            .interfaces = dir_.path() / "net",
            .resolv_conf = resolv(),
            .wireguard_run = dir_.path() / "wireguard",
            .keep_dir = dir_.path() / "keep"};
  }
  fs::path resolv() const { return dir_.path() / "resolv.conf"; }
  fs::path kept() const { return dir_.path() / "keep" / kKeptResolverName; }
  Fd run_dir() const {
    auto dir = open_run_dir(paths());
    EXPECT_TRUE(dir) << dir.error().text();
    return std::move(*dir);
  }
  // What up does before wg-quick and after it: the marker, the copy kept, the tunnel's file.
  void connect(const std::vector<std::string>& dns = kDns) {
    const bool had_marker = has_marker(paths());
    const Fd dir = run_dir();
    recover_resolver(dir, paths());
    ASSERT_EQ(choose_dns_method(paths(), dns), DnsMethod::file);
    ASSERT_TRUE(write_marker(paths(), std::nullopt));
    if (!had_marker) save_resolver(dir, paths());
    const auto set = set_tunnel_dns({DnsMethod::file, dns}, paths());
    ASSERT_TRUE(set) << set.error().text();
  }
  void disconnect(const std::vector<std::string>& dns = kDns) {
    const Fd dir = run_dir();
    restore_resolver(dir, paths(), dns);
    remove_marker(paths());
  }
  // A reboot empties /run: the run folder and the marker go, the keep folder stays.
  void reboot() {
    fs::remove_all(dir_.path() / "run");
    fs::remove_all(dir_.path() / "state");
  }

  TempDir dir_;
};

TEST_F(ResolvConf, EveryShapeOfFileComesBackExactly) {
  std::string large;
  while (large.size() < 300 * 1024) large += "# a long comment line that some tool wrote, one of many\n";
  large += "nameserver 192.0.2.53\n";
  const struct {
    const char* name;
    std::optional<std::string> content;  // none: there was no file
    uid_t uid;
    unsigned mode;
  } cases[] = {
      {"empty", "", 0, 0644},
      {"only search and options", "search home.lan\noptions ndots:2 rotate\n", 0, 0644},
      {"only comments", "# nothing here yet\n", 0, 0644},
      {"ordinary", "# from DHCP\nsearch home.lan\nnameserver 192.168.1.1\n", 0, 0644},
      {"larger than 64 KiB", large, 0, 0644},
      {"no newline at the end", "nameserver 192.168.1.1", 0, 0644},
      {"another owner and mode", "nameserver 192.168.1.1\n", 65534, 0640},
      {"no file at all", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uid != 0 && ::geteuid() != 0) continue;  // handing a file to another user needs root
    fs::remove(resolv());
    if (c.content) {
      write_file(resolv(), *c.content);
      ASSERT_EQ(::chown(resolv().c_str(), c.uid, c.uid), 0);
      ASSERT_EQ(::chmod(resolv().c_str(), c.mode), 0);
    }
    const Stat before = c.content ? stat_of(resolv()) : Stat{};

    connect();
    EXPECT_EQ(read_file(resolv()), kWritten);
    const Stat during = stat_of(resolv());
    if (c.content) {
      EXPECT_EQ(during.uid, before.uid);
      EXPECT_EQ(during.mode, before.mode);
    }
    disconnect();

    if (!c.content) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(resolv())));
      continue;
    }
    EXPECT_EQ(read_file(resolv()), *c.content);
    const Stat after = stat_of(resolv());
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_NE(after.inode, during.inode) << "put back by a rename, not rewritten in place";
    EXPECT_FALSE(fs::exists(kept()));
  }
}

TEST_F(ResolvConf, AFileTooLargeToKeepWholeRefusesTheFileRoadBeforeAnythingChanges) {
  const std::string huge(kMaxResolverBytes + 1, '#');
  write_file(resolv(), huge);
  const auto road = choose_dns_method(paths(), kDns);
  ASSERT_FALSE(road);
  EXPECT_EQ(road.error().text(), "Couldn't set the tunnel's DNS: " + resolv().string() +
                                     " is larger than 1 MiB, too large to keep and put back whole.");
  EXPECT_EQ(read_file(resolv()), huge);
  // Exactly the bound is kept whole.
  const std::string largest(kMaxResolverBytes, '#');
  write_file(resolv(), largest);
  connect();
  disconnect();
  EXPECT_EQ(read_file(resolv()), largest);
}

// A reboot while connected: the run folder and the marker are gone, the tunnel's file is still
// in /etc. It comes back at the next request, and a connect never takes the tunnel's file for
// the one from before.
TEST_F(ResolvConf, AfterARebootWhileConnectedTheFileComesBackAtTheNextRequest) {
  const std::string original = "search home.lan\noptions edns0\n";
  write_file(resolv(), original);
  ::chmod(resolv().c_str(), 0600);

  for (const bool next_is_up : {false, true}) {
    SCOPED_TRACE(next_is_up ? "the next request is a connect" : "the next request is a disconnect");
    connect();
    reboot();
    ASSERT_EQ(read_file(resolv()), kWritten);
    EXPECT_TRUE(has_kept_resolver(paths()));
    if (next_is_up) {
      connect({"10.77.0.1"});
      disconnect({"10.77.0.1"});
    } else {
      recover_resolver(run_dir(), paths());
    }
    EXPECT_EQ(read_file(resolv()), original);
    EXPECT_EQ(mode_of(resolv()), 0600u);
    EXPECT_FALSE(has_kept_resolver(paths()));
  }

  // While a tunnel is marked, what is kept belongs to it.
  connect();
  recover_resolver(run_dir(), paths());
  EXPECT_EQ(read_file(resolv()), kWritten);
  disconnect();
  EXPECT_EQ(read_file(resolv()), original);
}

// A switch of location writes the file again; what was there before the first connect stays
// what comes back.
TEST_F(ResolvConf, ASwitchKeepsTheFileFromBeforeTheFirstConnect) {
  write_file(resolv(), "nameserver 192.168.1.1\n");
  connect();
  connect({"10.77.0.1"});
  EXPECT_EQ(nameservers(read_file(resolv())), std::vector<std::string>{"10.77.0.1"});
  disconnect({"10.77.0.1"});
  EXPECT_EQ(read_file(resolv()), "nameserver 192.168.1.1\n");
}

// NetworkManager with rc-manager=file rewrites resolv.conf on every DHCP change.
TEST_F(ResolvConf, AFileRewrittenMeanwhileStaysAndTheKeptCopyGoes) {
  write_file(resolv(), "nameserver 192.168.1.1\n");
  connect();
  write_file(resolv(), "# Generated by NetworkManager\nnameserver 192.168.1.254\n");
  disconnect();
  EXPECT_EQ(read_file(resolv()), "# Generated by NetworkManager\nnameserver 192.168.1.254\n");
  EXPECT_FALSE(fs::exists(kept()));

  // Rewritten, then a switch writes the tunnel's file again: the newer file is the one to come back.
  connect();
  write_file(resolv(), "nameserver 192.168.1.253\n");
  connect({"10.77.0.1"});
  disconnect({"10.77.0.1"});
  EXPECT_EQ(read_file(resolv()), "nameserver 192.168.1.253\n");

  // Rewritten and then a reboot: the next request leaves it too.
  connect();
  write_file(resolv(), "nameserver 192.168.1.252\n");
  reboot();
  recover_resolver(run_dir(), paths());
  EXPECT_EQ(read_file(resolv()), "nameserver 192.168.1.252\n");
  EXPECT_FALSE(fs::exists(kept()));
}

// On the resolvconf method the helper writes nothing itself: what resolvconf leaves after the
// tunnel's entry went comes back to the file from before when it names nothing but the tunnel's
// servers (openresolv that never knew the old nameservers leaves those, or none at all).
TEST_F(ResolvConf, AfterResolvconfTheFileComesBackWhenNothingButTheTunnelsIsLeft) {
  write_file(dir_.path() / "tools" / "resolvconf", "#!/bin/sh\n/bin/cat >/dev/null\nexit 0\n");
  fs::permissions(dir_.path() / "tools" / "resolvconf", fs::perms(0755));
  const struct {
    const char* name;
    std::string left;  // what resolvconf leaves
    bool restored;
  } cases[] = {
      {"the tunnel's servers", "nameserver 10.66.66.1\n", true},
      {"no nameserver at all", "# Generated by resolvconf\n", true},
      {"a server that appeared meanwhile", "nameserver 10.66.66.1\nnameserver 192.168.1.254\n", false},
  };
  for (const std::string original : {"search home.lan\noptions rotate\n", "nameserver 192.168.1.1\n"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(original + c.name);
      write_file(resolv(), original);
      {
        const Fd dir = run_dir();
        ASSERT_EQ(choose_dns_method(paths(), kDns), DnsMethod::resolvconf);
        save_resolver(dir, paths());
        ASSERT_TRUE(set_tunnel_dns({DnsMethod::resolvconf, kDns}, paths()));
      }
      write_file(resolv(), c.left);
      disconnect();
      EXPECT_EQ(read_file(resolv()), c.restored ? original : c.left);
    }
  }
}

// An older helper kept the file in the run folder and wrote nothing else down: a tunnel it
// brought up still gets its file back from there.
TEST_F(ResolvConf, AFileKeptByAnOlderHelperInTheRunFolderComesBack) {
  write_file(resolv(), "nameserver 10.66.66.1\n");
  const Fd dir = run_dir();
  write_file(dir_.path() / "run" / kSavedResolverName, "nameserver 192.168.1.1\n");
  ASSERT_TRUE(write_marker(paths(), std::nullopt));
  recover_resolver(dir, paths());
  EXPECT_EQ(read_file(resolv()), "nameserver 10.66.66.1\n") << "a marked tunnel keeps it";
  restore_resolver(dir, paths(), {"10.66.66.1"});
  EXPECT_EQ(read_file(resolv()), "nameserver 192.168.1.1\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "run" / kSavedResolverName));
}

TEST(KeptResolver, RendersAndParsesWholeAndRefusesAnythingElse) {
  const KeptResolver kept{.method = DnsMethod::file,
                          .dns = kDns,
                          .existed = true,
                          .uid = 0,
                          .gid = 4,
                          .mode = 0640,
                          .before = std::string("line\n\0binary\n", 13),
                          .written = kWritten};
  const std::string text = render_kept(kept);
  EXPECT_EQ(text.substr(0, text.find('\n')), "kept file 1 0 4 640 13 " + std::to_string(kWritten.size()) +
                                                " 10.66.66.1 fd00::53");
  EXPECT_EQ(parse_kept(text), kept);
  EXPECT_EQ(parse_kept(render_kept(KeptResolver{})), KeptResolver{});
  for (const std::string& bad : std::vector<std::string>{text.substr(0, text.size() - 1), text + "x", "",
                                "kept file 1 0 4 9999 0 0\n", "kept file 1 0 4 640 0 0 $(id)\n",
                                "kept road 1 0 4 640 0 0\n", "kept file 2 0 4 640 0 0\n", "kept file 1 -1 4 640 0 0\n"}) {
    EXPECT_FALSE(parse_kept(bad)) << bad;
  }
}

// ----- macOS ---------------------------------------------------------------------------------

TEST(MacDns, ReadsWhatNetworksetupPrints) {
  EXPECT_EQ(enabled_services("An asterisk (*) denotes that a network service is disabled.\n"
                             "Wi-Fi\nThunderbolt Bridge\n*Bluetooth PAN\nUSB 10/100/1000 LAN\n-x\n\n"),
            (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge", "USB 10/100/1000 LAN"}));
  const struct {
    std::string output;
    DnsList kind;
    std::optional<std::vector<std::string>> values;
  } cases[] = {
      {"192.168.1.1\n2001:db8::1\n", DnsList::servers, std::vector<std::string>{"192.168.1.1", "2001:db8::1"}},
      {"There aren't any DNS Servers set on Wi-Fi.\n", DnsList::servers, std::vector<std::string>{}},
      {"There aren't any Search Domains set on Wi-Fi.\n", DnsList::domains, std::vector<std::string>{}},
      {"home.lan\ncorp.example\n", DnsList::domains, std::vector<std::string>{"home.lan", "corp.example"}},
      {"** Error: The parameters were not valid.\n", DnsList::servers, std::nullopt},
      {"Wi-Fi is not a recognized network service.\n", DnsList::domains, std::nullopt},
      {"192.168.1.1\nThere aren't any DNS Servers set on Wi-Fi.\n", DnsList::servers, std::nullopt},
      {"home.lan\n", DnsList::servers, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dns_list(c.output, c.kind), c.values) << c.output;
  EXPECT_EQ(set_dns_args("Wi-Fi", {}, DnsList::servers), (std::vector<std::string>{"-setdnsservers", "Wi-Fi", "Empty"}));
  EXPECT_EQ(set_dns_args("USB LAN", {"a.example"}, DnsList::domains),
            (std::vector<std::string>{"-setsearchdomains", "USB LAN", "a.example"}));

  const MacDnsRecord record{.tunnel_dns = kDns,
                            .services = {{"Wi-Fi", {"192.168.1.1"}, {"home.lan"}}, {"Thunderbolt Bridge", {}, {}}}};
  EXPECT_EQ(render_mac_dns(record),
            "tunnel 10.66.66.1 fd00::53\nservice Wi-Fi\nservers 192.168.1.1\ndomains home.lan\n"
            "service Thunderbolt Bridge\nservers\ndomains\n");
  EXPECT_EQ(parse_mac_dns(render_mac_dns(record)), record);
  for (const std::string bad : {"tunnel 10.66.66.1\nservice Wi-Fi\nservers x;y\ndomains\n",
                                "tunnel 10.66.66.1\nservice Wi-Fi\nservers\n", "tunnel $(id)\n", "tunnel\n"
                                "service -x\nservers\ndomains\n"}) {
    EXPECT_FALSE(parse_mac_dns(bad)) << bad;
  }
}

// networksetup kept as one file per service and list, logged to `calls`.
class MacServices : public ResolvConf {
 protected:
  void SetUp() override {
    ResolvConf::SetUp();
    for (const char* folder : {"dns", "domains"}) fs::create_directories(dir_.path() / folder);
    write_file(dir_.path() / "services",
               "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nUSB 10/100/1000 LAN\n*Bluetooth PAN\n");
    set("dns", "Wi-Fi", "192.168.1.1\n8.8.8.8\n");
    set("domains", "Wi-Fi", "home.lan\n");
    set("dns", "Bluetooth PAN", "192.0.2.9\n");
    const fs::path tool = dir_.path() / "tools" / "networksetup";
    write_file(tool,
               "#!/bin/sh\n"
               "root='" + dir_.path().string() + "'\n"
               "echo \"$*\" >>\"$root/calls\"\n"
               "key=$(printf %s \"$2\" | /usr/bin/tr '/ ' '__')\n"
               "case \"$1\" in\n"
               "  -listallnetworkservices) /bin/cat \"$root/services\" ;;\n"
               "  -getdnsservers) if [ -s \"$root/dns/$key\" ]; then /bin/cat \"$root/dns/$key\";\n"
               "    else echo \"There aren't any DNS Servers set on $2.\"; fi ;;\n"
               "  -getsearchdomains) if [ -s \"$root/domains/$key\" ]; then /bin/cat \"$root/domains/$key\";\n"
               "    else echo \"There aren't any Search Domains set on $2.\"; fi ;;\n"
               "  -setdnsservers|-setsearchdomains) list=dns; [ \"$1\" = -setdnsservers ] || list=domains; shift 2\n"
               "    if [ \"$1\" = Empty ]; then : >\"$root/$list/$key\"; else printf '%s\\n' \"$@\" >\"$root/$list/$key\"; fi ;;\n"
               "esac\n");
    fs::permissions(tool, fs::perms(0755));
  }
  Paths mac_paths() const {
    Paths paths = this->paths();
    paths.platform = Platform::on_macos;
    return paths;
  }
  void set(const char* list, const std::string& service, const std::string& values) {
    std::string key = service;
    for (char& c : key) {
      if (c == '/' || c == ' ') c = '_';
    }
    write_file(dir_.path() / list / key, values);
  }
  std::string get(const char* list, const std::string& service) const {
    std::string key = service;
    for (char& c : key) {
      if (c == '/' || c == ' ') c = '_';
    }
    return fs::exists(dir_.path() / list / key) ? read_file(dir_.path() / list / key) : "";
  }
  void mac_connect(const std::vector<std::string>& dns = kDns) {
    const Fd dir = run_dir();
    recover_resolver(dir, mac_paths());
    ASSERT_TRUE(write_marker(mac_paths(), std::nullopt));
    const auto set = set_tunnel_dns({DnsMethod::resolvconf, dns}, mac_paths());
    ASSERT_TRUE(set) << set.error().text();
  }
};

TEST_F(MacServices, EachEnabledServiceGetsTheTunnelsServersAndItsOwnBackExactly) {
  mac_connect();
  EXPECT_EQ(get("dns", "Wi-Fi"), "10.66.66.1\nfd00::53\n");
  EXPECT_EQ(get("dns", "USB 10/100/1000 LAN"), "10.66.66.1\nfd00::53\n");
  EXPECT_EQ(get("dns", "Bluetooth PAN"), "192.0.2.9\n") << "a disabled service is left alone";
  EXPECT_EQ(get("domains", "Wi-Fi"), "home.lan\n");
  // A switch keeps what was there before the first connect.
  mac_connect({"10.77.0.1"});
  EXPECT_EQ(get("dns", "Wi-Fi"), "10.77.0.1\n");

  revert_tunnel_dns({DnsMethod::resolvconf, {"10.77.0.1"}}, mac_paths());
  EXPECT_EQ(get("dns", "Wi-Fi"), "192.168.1.1\n8.8.8.8\n");
  EXPECT_EQ(get("domains", "Wi-Fi"), "home.lan\n");
  EXPECT_EQ(get("dns", "USB 10/100/1000 LAN"), "");
  EXPECT_NE(read_file(dir_.path() / "calls").find("-setdnsservers USB 10/100/1000 LAN Empty\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "keep" / kMacDnsName));
}

// The tunnel's servers stay on every service after a kill or a reboot while connected; the next
// request puts each one's own back, but not over what its user set meanwhile.
TEST_F(MacServices, AfterARebootTheNextRequestPutsBackWhatIsStillTheTunnels) {
  mac_connect();
  set("dns", "USB 10/100/1000 LAN", "192.168.2.1\n");
  reboot();
  EXPECT_TRUE(has_kept_resolver(mac_paths()));
  recover_resolver(run_dir(), mac_paths());
  EXPECT_EQ(get("dns", "Wi-Fi"), "192.168.1.1\n8.8.8.8\n");
  EXPECT_EQ(get("dns", "USB 10/100/1000 LAN"), "192.168.2.1\n");
  EXPECT_FALSE(has_kept_resolver(mac_paths()));

  // A connect after a reboot never keeps the tunnel's servers as a service's own.
  mac_connect();
  reboot();
  mac_connect({"10.77.0.1"});
  revert_tunnel_dns({DnsMethod::resolvconf, {"10.77.0.1"}}, mac_paths());
  EXPECT_EQ(get("dns", "Wi-Fi"), "192.168.1.1\n8.8.8.8\n");
}

}  // namespace
}  // namespace orvane::helper
