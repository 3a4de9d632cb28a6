#include "support/fake_tools.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os/process.hpp"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Privileged requests run as the current user, as root or not; a prompt "dismissed" by the test
// runs nothing, as pkexec's would.
wg::PrivilegedRunner run_as_user(fs::path dismissed) {
  // The lambda keeps its own copy of the marker path and checks it on every request, so
  // set_prompt_dismissed still takes effect after control() has been handed out.
  return [dismissed = std::move(dismissed)](const wg::PrivilegedRequest& request) -> Result<wg::PrivilegedRun> {
    if (fs::exists(dismissed)) return wg::PrivilegedRun{.exit_status = 126, .prompt_dismissed = true};
    // A failure to start the program is passed on as the error; when exit_code() gives no value,
    // -1 is reported as the status.
    auto output = os::run(os::Command{.program = request.program, .args = request.args}, request.input);
    if (!output) return std::unexpected(output.error());
    return wg::PrivilegedRun{.exit_status = output->exit_code().value_or(-1), .error_output = output->err};
  };
}

// Every request fails with an error rather than a run result, so no program is started.
Result<wg::PrivilegedRun> refuse(const wg::PrivilegedRequest&) {
  return std::unexpected(AppError("privileged runs are disabled in this test"));
}

// Mode 0755 makes the script executable by anyone, so it can be run as a program.
void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

// The fake folder's path is placed inside single quotes in the script. genkey.status and
// pubkey.status are read on every run, so they must exist; the constructor writes them. Without
// pubkey.out, awk does what fake_public_key does: a 44-character line gives its first 42
// characters reversed, followed by the last 2.
std::string fake_wg(const fs::path& fake) {
  return "#!/bin/sh\n"
         "fake='" + fake.string() + "'\n"
         "case \"$1\" in\n"
         "  genkey)\n"
         "    echo run >> \"$fake/genkey.runs\"\n"
         "    cat \"$fake/genkey.out\"\n"
         "    cat \"$fake/genkey.err\" >&2\n"
         "    exit \"$(cat \"$fake/genkey.status\")\" ;;\n"
         "  pubkey)\n"
         "    cat > \"$fake/pubkey.in\"\n"
         "    if [ -f \"$fake/pubkey.out\" ]; then cat \"$fake/pubkey.out\"; else\n"
         "      awk '{ s = \"\"; for (i = 42; i >= 1; i--) s = s substr($0, i, 1); print s substr($0, 43) }' \"$fake/pubkey.in\"\n"
         "    fi\n"
         "    cat \"$fake/pubkey.err\" >&2\n"
         "    exit \"$(cat \"$fake/pubkey.status\")\" ;;\n"
         "esac\n"
         "echo \"fake wg: unsupported: $*\" >&2\n"
         "exit 1\n";
}

// Each call gets a folder numbered by how many folders already exist, zero-padded, so the third
// call writes calls/0002. A missing status file means exit 0. The fake interface is created or
// removed only when the status is 0.
std::string fake_wg_quick(const fs::path& fake) {
  // The tunnel helper runs it with only the stand-in folder on PATH: the PATH it ran with is
  // noted, and its own small tools come from the system's folders.
  return "#!/bin/sh\n"
         "path=\"$PATH\"\n"
         "PATH=/usr/bin:/bin\n"
         "fake='" + fake.string() + "'\n"
         "verb=\"$1\"\n"
         "conf=\"$2\"\n"
         "case \"$verb\" in up|down) ;; *) echo \"fake wg-quick: unsupported: $*\" >&2; exit 1 ;; esac\n"
         "call=\"$fake/calls/$(ls \"$fake/calls\" | wc -l | xargs printf %04d)\"\n"
         "mkdir \"$call\"\n"
         "printf %s \"$verb\" > \"$call/verb\"\n"
         "printf %s \"$conf\" > \"$call/config_path\"\n"
         "printf %s \"$path\" > \"$call/path\"\n"
         "printf %s \"$WG_QUICK_USERSPACE_IMPLEMENTATION\" > \"$call/userspace\"\n"
         "if [ -f \"$conf\" ]; then cp \"$conf\" \"$call/config\"; fi\n"
         "if [ -f \"$fake/wg-quick.$verb.daemon\" ]; then sleep 600 & echo $! >> \"$fake/daemons\"; fi\n"
         "if [ -f \"$fake/wg-quick.$verb.err\" ]; then cat \"$fake/wg-quick.$verb.err\" >&2; fi\n"
         "status=\"$(cat \"$fake/wg-quick.$verb.status\" 2>/dev/null || echo 0)\"\n"
         "# Like the real one, a run that succeeds makes or removes the interface named after the file.\n"
         "interface=\"$fake/net/$(basename \"$conf\" .conf)\"\n"
         "if [ \"$status\" = 0 ]; then\n"
         "  if [ \"$verb\" = up ]; then : > \"$interface\"; else rm -f \"$interface\"; fi\n"
         "fi\n"
         "exit \"$status\"\n";
}

// The other tools the tunnel helper runs: they take what they are given and change nothing.
constexpr std::string_view kQuietTool = "#!/bin/sh\nexec /bin/cat >/dev/null\n";

// Returns nullopt when the file is absent, which lets getters tell "never ran" apart from "ran
// with empty output".
std::optional<std::string> read_if_present(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

}  // namespace

FakeTools::FakeTools(std::string exe_folder) : exe_folder_(std::move(exe_folder)) {
  // A name holding '/' or a single quote throws before anything is created.
  if (exe_folder_.find_first_of("/'") != std::string::npos) throw std::invalid_argument("exe_folder");
  fs::create_directories(fake_dir() / "calls");
  fs::create_directories(fake_dir() / "net");
  fs::create_directories(tool_dir());
  write_script(tool_dir() / "wg", fake_wg(fake_dir()));
  write_script(tool_dir() / "wg-quick", fake_wg_quick(fake_dir()));
  // The tunnel helper's own code, with its folders in fake/ and only fake/tools on its PATH.
  for (const auto& dir : {fake_dir() / "tools", fake_dir() / "state"}) fs::create_directories(dir);
  write_script(fake_dir() / "tools/wg-quick", fake_wg_quick(fake_dir()));
  for (const char* tool : {"nft", "ip", "wg", "resolvconf", "getent"}) {
    write_script(fake_dir() / "tools" / tool, std::string(kQuietTool));
  }
  write_file(fake_dir() / "resolv.conf", "nameserver 192.0.2.53\n");
  fs::create_symlink(ORVANE_STAND_IN_HELPER, helper());
  // Writes the default genkey files and removes pubkey.out, so the status files exist before the
  // first run and pubkey derives its answer from its input.
  set_genkey(std::string(kFakePrivateKey) + "\n");
  set_pubkey(std::nullopt);
}

FakeTools::~FakeTools() {
  // Without a daemons file, no wg-quick run was asked to leave a process behind.
  const auto daemons = read_if_present(fake_dir() / "daemons");
  if (!daemons) return;
  std::istringstream pids(*daemons);
  for (pid_t pid = 0; pids >> pid;) {
    // Only positive pids are signalled; kill() with 0 or a negative pid would signal a whole
    // process group.
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

// Each call rewrites all three files; the status is written as decimal text, which the script
// passes to exit.
void FakeTools::set_genkey(std::string_view out, int status, std::string_view err) {
  write_file(fake_dir() / "genkey.out", std::string(out));
  write_file(fake_dir() / "genkey.err", std::string(err));
  write_file(fake_dir() / "genkey.status", std::to_string(status));
}

// Passing nullopt removes the fixed answer, so the script falls back to reversing its input.
void FakeTools::set_pubkey(std::optional<std::string_view> out, int status, std::string_view err) {
  if (out) {
    write_file(fake_dir() / "pubkey.out", std::string(*out));
  } else {
    fs::remove(fake_dir() / "pubkey.out");
  }
  write_file(fake_dir() / "pubkey.err", std::string(err));
  write_file(fake_dir() / "pubkey.status", std::to_string(status));
}

std::optional<std::string> FakeTools::pubkey_input() const { return read_if_present(fake_dir() / "pubkey.in"); }

int FakeTools::genkey_runs() const {
  const auto runs = read_if_present(fake_dir() / "genkey.runs");
  // Each run appends one "run" line, so three runs give three line feeds and a count of 3.
  return runs ? static_cast<int>(std::count(runs->begin(), runs->end(), '\n')) : 0;
}

// The files are named wg-quick.<verb>.status and .err, and the script looks them up by its first
// argument.
void FakeTools::set_wg_quick(std::string_view verb, int status, std::string_view err) {
  const std::string prefix = "wg-quick." + std::string(verb);
  write_file(fake_dir() / (prefix + ".status"), std::to_string(status));
  write_file(fake_dir() / (prefix + ".err"), std::string(err));
}

void FakeTools::set_wg_quick_leaves_daemon(std::string_view verb) {
  write_file(fake_dir() / ("wg-quick." + std::string(verb) + ".daemon"), "");
}

std::vector<WgQuickCall> FakeTools::wg_quick_calls() const {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(fake_dir() / "calls")) entries.push_back(entry.path());
  // Directory iteration order is unspecified; the zero-padded folder names make name order match
  // the order of the runs.
  std::sort(entries.begin(), entries.end());
  std::vector<WgQuickCall> calls;
  for (const auto& entry : entries) {
    // config is optional because the script copies the configuration only when that file existed.
    calls.push_back({read_file(entry / "verb"), read_file(entry / "config_path"), read_file(entry / "path"),
                     read_file(entry / "userspace"), read_if_present(entry / "config")});
  }
  return calls;
}

void FakeTools::add_wireguard_go() {
  // The script always fails; its only purpose is to exist in the shipped-tool folder.
  write_script(tool_dir() / "wireguard-go", "#!/bin/sh\necho 'fake wireguard-go' >&2\nexit 1\n");
}

bool FakeTools::use_real_wg() {
  std::error_code failure;
  // The error_code overload turns a missing /usr/bin/wg into a false result instead of an
  // exception.
  fs::copy_file("/usr/bin/wg", tool_dir() / "wg", fs::copy_options::overwrite_existing, failure);
  return !failure;
}

std::string fake_public_key(std::string_view private_key) {
  // Input shorter than 42 characters gives an empty string.
  if (private_key.size() < 42) return {};
  std::string key(private_key.substr(0, 42));
  std::reverse(key.begin(), key.end());
  return key + std::string(private_key.substr(42));
}

wg::TunnelControl FakeTools::control() const {
  return {.executable = executable(),
          .privileged = run_as_user(fake_dir() / "prompt.dismissed"),
          .interfaces = fake_dir() / "net",
          .helper = {.program = helper(),
                     .state_dir = fake_dir() / "state",
                     // The block's probe, as the real one would answer: it holds while the marker
                     // says so, unless the test flushed it.
                     .block_probe = [dir = fake_dir()]() -> std::optional<bool> {
                       // The lambda captures the fake folder by value, so it does not depend on
                       // this object's lifetime.
                       return fs::exists(dir / "state/orvanevpn") && !fs::exists(dir / "block-flushed");
                     }}};
}

void FakeTools::set_prompt_dismissed(bool dismissed) {
  if (dismissed) {
    write_file(fake_dir() / "prompt.dismissed", "");
  } else {
    fs::remove(fake_dir() / "prompt.dismissed");
  }
}

std::optional<std::string> FakeTools::helper_args() const { return read_if_present(fake_dir() / "helper.args"); }

std::optional<std::string> FakeTools::helper_input() const { return read_if_present(fake_dir() / "helper.input"); }

void FakeTools::set_block_left(bool left) {
  if (left) {
    write_file(fake_dir() / "state/orvanevpn", "");
  } else {
    fs::remove(fake_dir() / "state/orvanevpn");
  }
}

// Nothing in these tools removes block-flushed, so from then on the probe answers false even after
// set_block_left(true).
void FakeTools::flush_block() const { write_file(fake_dir() / "block-flushed", ""); }

bool FakeTools::block_left() const { return fs::exists(fake_dir() / "state/orvanevpn"); }

void FakeTools::set_tunnel_present(bool present) {
  if (present) {
    write_file(fake_dir() / "net/orvanevpn", "");
  } else {
    fs::remove(fake_dir() / "net/orvanevpn");
  }
}

bool FakeTools::tunnel_present() const { return fs::exists(fake_dir() / "net/orvanevpn"); }

wg::TunnelControl no_privileges() {
  // With no executable and a helper program that is an error, every lookup of the helper fails and
  // privileged runs go to refuse.
  return {.executable = std::nullopt,
          .privileged = refuse,
          .helper = {.program = std::unexpected(AppError("no tunnel helper in this test")), .state_dir = {}}};
}

}  // namespace orvane::testing
