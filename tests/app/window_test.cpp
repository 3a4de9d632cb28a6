// The real window client under a private X server: ctest runs this whole program inside
// dbus-run-session and xvfb-run. The client runs against the fake service and the fake WireGuard
// tools in a temporary HOME; it is vpn-orvane-probe, the same start-up with an observer that
// reports page calls and page state on standard output and runs page script lines from standard
// input (page_probe.hpp).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "app/x11_close.hpp"
#include "support/fake_service.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_home.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kConnected = "Connected \u2014 you're protected";

bool has_display() { return std::getenv("DISPLAY") != nullptr; }

std::optional<json> page_of(const std::string& line) {
  if (!line.starts_with("page ")) return std::nullopt;
  return json::parse(line.substr(5));
}

// Position and size of a window on the screen, as xwininfo reports them.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
};

Geometry geometry_of(const std::string& window) {
  const auto info = run_program({"xwininfo", "-id", window});
  Geometry g;
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    const auto value = [&](std::string_view label, int& into) {
      if (const auto at = line.find(label); at != std::string::npos) into = std::stoi(line.substr(at + label.size()));
    };
    value("Absolute upper-left X:", g.x);
    value("Absolute upper-left Y:", g.y);
    value("Width:", g.width);
    value("Height:", g.height);
  }
  return g;
}

struct Rgb {
  int r, g, b;
};

// Counts the pixels of each colour in the window's area of a screenshot.
std::vector<int> count_colours(const fs::path& png, const Geometry& area, const std::vector<Rgb>& colours) {
  const fs::path raw = fs::path(png).replace_extension(".rgb");
  const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(area.x) + "+" + std::to_string(area.y);
  run_program({"convert", png.string(), "-crop", crop, "+repage", "-depth", "8", "rgb:" + raw.string()});
  const std::string pixels = fs::exists(raw) ? read_file(raw) : "";
  fs::remove(raw);
  std::vector<int> counts(colours.size(), 0);
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    const int r = static_cast<unsigned char>(pixels[i]);
    const int g = static_cast<unsigned char>(pixels[i + 1]);
    const int b = static_cast<unsigned char>(pixels[i + 2]);
    for (std::size_t c = 0; c < colours.size(); ++c) {
      if (std::abs(r - colours[c].r) <= 12 && std::abs(g - colours[c].g) <= 12 && std::abs(b - colours[c].b) <= 12) {
        ++counts[c];
      }
    }
  }
  return counts;
}

// Takes screenshots until one shows what is wanted (the page paints a moment after its state
// changes), and keeps the last beside the test build for people to look at.
std::vector<int> screenshot(const std::string& name, const Geometry& area, const std::vector<Rgb>& colours,
                            const std::function<bool(const std::vector<int>&)>& wanted) {
  const fs::path dir = ORVANE_SCREENSHOT_DIR;
  fs::create_directories(dir);
  const fs::path png = dir / (name + ".png");
  std::vector<int> counts;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(run_program({"import", "-window", "root", png.string()}).status, 0);
    counts = count_colours(png, area, colours);
    if (wanted(counts)) break;
  }
  return counts;
}

constexpr Rgb kBackground{0x0a, 0x0a, 0x0c};
constexpr Rgb kSuccess{0x22, 0xc5, 0x5e};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "needs an X display; ctest runs this program under xvfb-run";
    fs::copy_file(ORVANE_PROBE_EXE, tools.executable());
    // The copy finds its tools in the wg-bin folder beside it: never the machine's own.
    ASSERT_TRUE(fs::exists(tools.tool_dir() / "wg"));
    ASSERT_TRUE(fs::exists(tools.tool_dir() / "wg-quick"));
  }

  std::unique_ptr<Child> start(const EnvChanges& more = {}) {
    // GTK and WebKit keep memory until the process ends on purpose; the leak report would
    // turn every clean exit into a failure.
    EnvChanges env = client_env(home, service.url());
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env.insert(more.begin(), more.end());
    return std::make_unique<Child>(std::vector<std::string>{tools.executable().string()}, env);
  }

  static std::optional<json> wait_page(Child& client, const std::function<bool(const json&)>& wanted) {
    const auto line = client.wait_for([&](const std::string& l) {
      const auto page = page_of(l);
      return page && wanted(*page);
    });
    if (!line) return std::nullopt;
    return page_of(*line);
  }

  static std::optional<json> wait_listed(Child& client) {
    return wait_page(client, [](const json& p) { return p["options"].size() == 3 && p["status"] == "Not connected"; });
  }

  static std::string find_window() {
    const auto found = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^VPN Orvane$"});
    return found.out.substr(0, found.out.find('\n'));
  }

  static void click(const Geometry& window, const json& page) {
    const int x = window.x + page["powerCenter"][0].get<int>();
    const int y = window.y + page["powerCenter"][1].get<int>();
    // No --sync: it waits in vain when the pointer is already there.
    EXPECT_EQ(run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).status, 0);
  }

  bool state_connected() const { return json::parse(read_file(home.state_file())).value("connected", false); }

  static std::ptrdiff_t index_of(const Child& client, const std::string& line) {
    const auto& lines = client.lines();
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  }

  TempHome home;
  FakeTools tools;
  FakeService service;
};

TEST(WindowClient, WithoutADisplayEndsWithStatus101AndOneLine) {
  const auto finished = run_program({ORVANE_CLIENT_EXE}, {{"DISPLAY", std::nullopt},
                                                          {"WAYLAND_DISPLAY", std::nullopt},
                                                          {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(finished.status, 101);
  EXPECT_TRUE(finished.err.starts_with("vpn-orvane: ")) << finished.err;
  EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
  EXPECT_EQ(finished.out, "");
}

TEST_F(WindowTest, TheProgramOpensItsWindowAt420By680AndEndsOnSigterm) {
  FakeTools user_build("client");
  fs::copy_file(ORVANE_CLIENT_EXE, user_build.executable());
  Child child({user_build.executable().string()}, {{"VPN_API_URL", service.url()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());
  const Geometry g = geometry_of(window);
  EXPECT_EQ(g.width, 420);
  EXPECT_EQ(g.height, 680);
  child.send_signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.lines(), std::vector<std::string>{});  // the user's program prints nothing
}

TEST_F(WindowTest, ConnectsAndDisconnectsFromThePowerButton) {
  auto client = start();
  const auto listed = wait_listed(*client);
  ASSERT_TRUE(listed) << client->error_output();
  EXPECT_EQ((*listed)["options"][0]["text"], "Frankfurt (DE)");
  EXPECT_EQ((*listed)["options"][1]["text"], "Amsterdam (NL)");
  EXPECT_TRUE((*listed)["options"][2]["disabled"].get<bool>());
  EXPECT_EQ((*listed)["selected"], "de-fra");
  EXPECT_FALSE((*listed)["powerDisabled"].get<bool>());

  const std::string window = find_window();
  const Geometry g = geometry_of(window);
  EXPECT_EQ(g.width, 420);
  EXPECT_EQ(g.height, 680);
  // The page paints its own dark background; nothing is green yet.
  const auto idle_look = [](const std::vector<int>& c) { return c[0] > 420 * 680 / 2 && c[1] < 50; };
  EXPECT_TRUE(idle_look(screenshot("not-connected", g, {kBackground, kSuccess}, idle_look)));

  click(g, *listed);
  const auto connected = wait_page(*client, [](const json& p) { return p["status"] == kConnected; });
  ASSERT_TRUE(connected) << client->error_output();
  EXPECT_EQ((*connected)["power"], "DISCONNECT");
  EXPECT_TRUE((*connected)["powerOn"].get<bool>());
  EXPECT_EQ((*connected)["error"], "");
  EXPECT_TRUE(state_connected());
  ASSERT_FALSE(tools.wg_quick_calls().empty());
  EXPECT_EQ(tools.wg_quick_calls().back().verb, "up");
  // The power button's ring and text turn green.
  const auto on_look = [](const std::vector<int>& c) { return c[0] > 420 * 680 / 2 && c[1] > 1500; };
  EXPECT_TRUE(on_look(screenshot("connected", g, {kBackground, kSuccess}, on_look)));

  click(g, *connected);
  const auto disconnected = wait_page(*client, [](const json& p) { return p["status"] == "Not connected"; });
  ASSERT_TRUE(disconnected) << client->error_output();
  EXPECT_EQ((*disconnected)["power"], "CONNECT");
  EXPECT_FALSE(state_connected());
  // The program sees the system's own interfaces, where the stand-in tools made none: the
  // tunnel is gone already, and taking it down asks for nothing.
  EXPECT_EQ(tools.wg_quick_calls().back().verb, "up");

  ASSERT_TRUE(ask_to_close(window));
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(WindowTest, ClosingTheWindowWhileConnectedTakesTheTunnelDown) {
  auto client = start();
  const auto listed = wait_listed(*client);
  ASSERT_TRUE(listed) << client->error_output();
  const std::string window = find_window();
  click(geometry_of(window), *listed);
  ASSERT_TRUE(wait_page(*client, [](const json& p) { return p["status"] == kConnected; }));
  ASSERT_TRUE(state_connected());

  ASSERT_TRUE(ask_to_close(window));
  EXPECT_EQ(client->wait(), 0);
  EXPECT_LT(index_of(*client, "exit-request close"), index_of(*client, "exit-done"));
  EXPECT_FALSE(state_connected());
}

// The window stays responsive while a command runs, and an exit waits for that command and
// then for the tunnel to go down.
TEST_F(WindowTest, AnExitDuringAConnectWaitsForItThenTakesTheTunnelDown) {
  service.script("POST", "/devices",
                 {.status = 200,
                  .body = json{{"id", "dev-slow"}, {"wireguard", FakeService::default_wireguard()}}.dump(),
                  .delay = std::chrono::seconds(6)});
  auto client = start();
  const auto listed = wait_listed(*client);
  ASSERT_TRUE(listed) << client->error_output();
  click(geometry_of(find_window()), *listed);
  ASSERT_TRUE(client->wait_for([](const std::string& l) { return l.starts_with("call connect "); }));
  EXPECT_TRUE(wait_page(*client, [](const json& p) { return p["status"] == "Connecting\u2026 approve the prompt"; }));

  client->send_signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0);
  const auto request = index_of(*client, "exit-request signal");
  const auto answered = index_of(*client, "answer connect ok {}");
  const auto done = index_of(*client, "exit-done");
  EXPECT_LT(request, answered);  // the window thread heard the signal while connect ran
  EXPECT_LT(answered, done);
  EXPECT_LT(done, static_cast<std::ptrdiff_t>(client->lines().size()));
  const auto calls = tools.wg_quick_calls();
  ASSERT_EQ(calls.size(), 1u);  // the connect's up; the exit finds nothing of it in the system's lists
  EXPECT_EQ(calls.back().verb, "up");
  EXPECT_FALSE(state_connected());
}

// After a reboot the state file may still say connected: the start hook records the tunnel as
// down before the page asks, without a prompt, since the system shows no such tunnel.
TEST_F(WindowTest, AtStartARecordedTunnelGoesDownBeforeTheFirstStatusAnswer) {
  write_file(home.state_file(), R"({"connected": true})");
  fs::permissions(home.data_dir(), fs::perms::owner_all);
  auto client = start();
  ASSERT_TRUE(client->wait_for([](const std::string& l) { return l.starts_with("answer status "); }));
  EXPECT_LT(index_of(*client, "start-hook done"), index_of(*client, "answer status ok \"disconnected\""));
  EXPECT_TRUE(tools.wg_quick_calls().empty());
  EXPECT_FALSE(state_connected());
  client->send_signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(WindowTest, OnlyThePagesOwnTopFrameReachesTheCommandsAndItsOriginServesFromMemory) {
  auto client = start();
  ASSERT_TRUE(wait_listed(*client)) << client->error_output();
  const auto eval = [&](const std::string& body) {
    client->write_line(body);
    const auto line = client->wait_for([](const std::string& l) { return l.starts_with("eval "); });
    return line.value_or("no answer");
  };

  // A message without the launch's secret, as a foreign frame would send it.
  EXPECT_EQ(eval("return await window.webkit.messageHandlers.orvane.postMessage({secret: 'guess', cmd: 'connect', "
                 "args: '{\"serverId\":\"de-fra\"}'}).then(() => 'answered', () => 'refused');"),
            "eval ok \"refused\"");
  // A frame inside the page, even of the same origin, gets no bridge.
  EXPECT_EQ(eval("const f = document.createElement('iframe'); f.src = 'app://localhost/index.html?inner'; "
                 "const loaded = new Promise((r) => { f.onload = r; }); document.body.append(f); await loaded; "
                 "const kind = typeof f.contentWindow.orvane; f.remove(); return kind;"),
            "eval ok \"undefined\"");
  // There are no host commands besides the page's four.
  EXPECT_EQ(eval("return await window.orvane.invoke('set_position', {x: 0, y: 0}).then(() => 'answered', (e) => e);"),
            "eval ok \"There is no command named \\\"set_position\\\".\"");
  // The page's own bridge answers with the JSON value.
  EXPECT_EQ(eval("return await window.orvane.invoke('status');"), "eval ok \"disconnected\"");
  // Its origin answers an unknown path with the document, as stored, with no policy header.
  EXPECT_EQ(eval("const r = await fetch('/foo'); const text = await r.text(); return [r.status, "
                 "r.headers.get('content-type'), r.headers.get('content-security-policy'), "
                 "text.startsWith('<!DOCTYPE html>'), text.includes('nonce')];"),
            "eval ok [200,\"text/html\",null,true,false]");

  // The view loaded the application's page and nothing else: the inner frame is no load of it.
  EXPECT_LT(index_of(*client, "loaded app://localhost/index.html"), std::ssize(client->lines()));
  for (const auto& line : client->lines()) {
    EXPECT_FALSE(line.starts_with("call connect")) << line;
    if (line.starts_with("loaded ")) {
      EXPECT_EQ(line, "loaded app://localhost/index.html");
    }
  }
  for (const auto& request : service.requests()) EXPECT_NE(request.path(), "/devices");
  client->send_signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0);
}

// The host's watch reaches the desktop through the application's GNotification: each new notice
// once, a newer one in place of the older, and the same one again after none.
TEST_F(WindowTest, EachNewNoticeReachesTheDesktopsNotificationServiceOnce) {
  Child notifications({ORVANE_FAKE_NOTIFICATIONS_EXE}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  ASSERT_TRUE(notifications.wait_for([](const std::string& l) { return l == "ready"; }));
  const fs::path notice = home.home() / "notice";
  const auto set_notice = [&](const std::string& text) {
    write_file(fs::path(notice).replace_extension(".new"), text);
    fs::rename(fs::path(notice).replace_extension(".new"), notice);  // never half a notice
  };
  const auto watched = [](const std::string& line) {
    return [line](const std::string& l) { return l == line; };
  };
  const auto notified = [](const std::string& l) { return l.starts_with("notify "); };

  auto client = start({{"ORVANE_PROBE_NOTICE", notice.string()}});
  ASSERT_TRUE(client->wait_for(watched("watch none"))) << client->error_output();
  set_notice("Connection dropped\nTraffic is held until you disconnect.\n");
  EXPECT_EQ(notifications.wait_for(notified).value_or("none"),
            "notify 1 replaces 0: VPN Orvane | Connection dropped | Traffic is held until you disconnect.");
  // Seen twice more after the one that was shown, and not shown again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->wait_for(watched("watch Connection dropped")));

  set_notice("Still held\nNo traffic leaves outside the tunnel.\n");
  EXPECT_EQ(notifications.wait_for(notified).value_or("none"),
            "notify 2 replaces 1: VPN Orvane | Still held | No traffic leaves outside the tunnel.");
  fs::remove(notice);
  ASSERT_TRUE(client->wait_for(watched("watch none")));
  set_notice("Still held\nNo traffic leaves outside the tunnel.\n");
  EXPECT_EQ(notifications.wait_for(notified).value_or("none"),
            "notify 3 replaces 2: VPN Orvane | Still held | No traffic leaves outside the tunnel.");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->wait_for(watched("watch Still held")));

  client->send_signal(SIGTERM);
  EXPECT_EQ(client->wait(), 0);
  notifications.send_signal(SIGTERM);
  EXPECT_EQ(notifications.wait(), 0);
  EXPECT_EQ(std::count_if(notifications.lines().begin(), notifications.lines().end(), notified), 3);
}

}  // namespace
}  // namespace orvane::testing
