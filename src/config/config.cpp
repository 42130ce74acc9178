/*
 * Turns the settings record into JSON text and back, works out the folders that depend on it, and
 * checks the record before it reaches the disk. A load goes from path to bytes to
 * `unmarshalConfig` and yields a fallback record at whichever stage fails. A save goes through
 * `validateConfig`, the folder, `marshalConfig` and an atomic write. It does not clean the input,
 * so `normalize` has to run on user input first. Nothing is cached between calls: folders are
 * derived from the environment each time.
 */
#include "config/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/environment.h"
#include "core/files.h"
#include "core/http.h"
#include "core/strings.h"

namespace config {

namespace {

// Type-checked member reads; a present member of the wrong type is an error, like a strict
// decoder would report it.
struct Reader {
  // Only a reference: the parsed document must outlive the reader.
  const core::Json& j;
  std::string_view record;
  std::optional<core::Error> err;

  // Gives null for a missing key and for an explicit JSON null alike, so in both cases the output
  // field keeps the value it had.
  const core::Json* member(std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Keeps the first mismatch only. Reading goes on after it, so callers must test `err` once their
  // fields are read and before they use the record.
  void mismatch(std::string_view key, std::string_view want, const core::Json& v) {
    if (!err)
      err = core::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}",
                                    v.type_name(), record, key, want));
  }
  void text(std::string_view key, std::string& out) {
    if (auto* v = member(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        mismatch(key, "string", *v);
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (auto* v = member(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        mismatch(key, "bool", *v);
    }
  }
  // A number written with a fraction is refused even when it is whole: 4455 is read, 4455.0 is a
  // mismatch.
  void integer(std::string_view key, int64_t& out) {
    if (auto* v = member(key)) {
      if (v->is_number_integer())
        out = v->get<int64_t>();
      else
        mismatch(key, "int64", *v);
    }
  }
  // Accepts integers too, so a coverage stored as 1 reads as 1.0.
  void real(std::string_view key, double& out) {
    if (auto* v = member(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        mismatch(key, "float64", *v);
    }
  }
};

}  // namespace

core::Json cameraScreenJson(const CameraScreen& s) {
  core::Json j = core::Json::object();
  j["screen_id"] = s.ScreenID;
  j["name"] = s.Name;
  j["filter"] = s.Filter;
  j["mask_file"] = s.MaskFile;
  j["frame_file"] = s.FrameFile;
  // Leaving the key out lets `cameraScreenFromJson` keep the zero time, so "never calibrated"
  // survives a round trip without a made-up date.
  if (!core::isZero(s.CalibratedAt)) j["calibrated_at"] = core::formatRFC3339(s.CalibratedAt);
  j["coverage"] = s.Coverage;
  return j;
}

core::Json cameraSetupJson(const CameraSetup& s) {
  core::Json j = core::Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["source"] = s.Source;
  core::Json screens = core::Json::array();
  for (const auto& sc : s.Screens) screens.push_back(cameraScreenJson(sc));
  j["screens"] = std::move(screens);
  return j;
}

core::Result<CameraScreen> cameraScreenFromJson(const core::Json& j) {
  if (!j.is_object()) return core::fail("json: cannot unmarshal into cameraScreen: not an object");
  CameraScreen s;
  Reader r{j, "cameraScreen", std::nullopt};
  r.text("screen_id", s.ScreenID);
  r.text("name", s.Name);
  r.text("filter", s.Filter);
  r.text("mask_file", s.MaskFile);
  r.text("frame_file", s.FrameFile);
  // The time is read as text first and parsed only after the type errors are ruled out; an absent
  // or empty value leaves the zero time in place.
  std::string at;
  r.text("calibrated_at", at);
  r.real("coverage", s.Coverage);
  if (r.err) return core::fail(*r.err);
  if (!at.empty()) {
    auto t = core::parseRFC3339(at);
    if (!t) return core::fail(t.error());
    s.CalibratedAt = *t;
  }
  return s;
}

core::Result<CameraSetup> cameraSetupFromJson(const core::Json& j) {
  if (!j.is_object()) return core::fail("json: cannot unmarshal into cameraSetup: not an object");
  CameraSetup s;
  Reader r{j, "cameraSetup", std::nullopt};
  r.text("id", s.ID);
  r.text("name", s.Name);
  r.text("source", s.Source);
  if (r.err) return core::fail(*r.err);
  // A missing or null list leaves `Screens` empty. Any other type is an error, and one bad screen
  // fails the whole setup rather than being dropped, as a later save would then lose it for good.
  if (auto* screens = r.member("screens")) {
    if (!screens->is_array()) return core::fail("json: cannot unmarshal into cameraSetup.screens");
    for (const auto& sj : *screens) {
      auto sc = cameraScreenFromJson(sj);
      if (!sc) return core::fail(sc.error());
      s.Screens.push_back(std::move(*sc));
    }
  }
  return s;
}

std::string marshalConfig(const Config& c) {
  core::Json j = core::Json::object();
  j["server_url"] = c.ServerURL;
  j["hook_token"] = c.HookToken;
  j["oodle_dll"] = c.OodleDLL;
  j["demos_dir"] = c.DemosDir;
  j["account_id"] = c.AccountID;
  j["autostart"] = c.Autostart;
  j["start_minimized"] = c.StartMinimized;
  j["scribe_armed"] = c.ScribeArmed;
  j["scribe_device_id"] = c.ScribeDeviceID;
  j["stt_provider"] = c.STTProvider;
  j["stt_api_key"] = c.STTAPIKey;
  j["obs_host"] = c.OBSHost;
  j["obs_port"] = c.OBSPort;
  j["obs_password"] = c.OBSPassword;
  // Null and an empty array are kept apart: an empty list is written as [] and read back as a list
  // with no entries, while nullopt is written as null and read back as nullopt. Equality of two
  // records depends on this difference.
  if (c.CameraSetups) {
    core::Json setups = core::Json::array();
    for (const auto& s : *c.CameraSetups) setups.push_back(cameraSetupJson(s));
    j["camera_setups"] = std::move(setups);
  } else {
    j["camera_setups"] = nullptr;
  }
  j["dev_mode"] = c.DevMode;
  j["install_dismissed"] = c.InstallDismissed;
  return core::marshalJson(j, 2);
}

core::Result<Config> unmarshalConfig(std::string_view data) {
  auto parsed = core::parseJson(data);
  if (!parsed) return core::fail(parsed.error());
  const core::Json& j = *parsed;
  if (!j.is_object())
    return core::failf("json: cannot unmarshal {} into a value of type Config", j.type_name());
  Config c;
  // The keys here must match those in `marshalConfig`. A setting added to only one of the two is
  // lost between a save and the next load, with no error, since unknown and missing keys both
  // pass.
  Reader r{j, "Config", std::nullopt};
  r.text("server_url", c.ServerURL);
  r.text("hook_token", c.HookToken);
  r.text("oodle_dll", c.OodleDLL);
  r.text("demos_dir", c.DemosDir);
  r.text("account_id", c.AccountID);
  r.boolean("autostart", c.Autostart);
  r.boolean("start_minimized", c.StartMinimized);
  r.boolean("scribe_armed", c.ScribeArmed);
  r.text("scribe_device_id", c.ScribeDeviceID);
  r.text("stt_provider", c.STTProvider);
  r.text("stt_api_key", c.STTAPIKey);
  r.text("obs_host", c.OBSHost);
  r.integer("obs_port", c.OBSPort);
  r.text("obs_password", c.OBSPassword);
  r.boolean("dev_mode", c.DevMode);
  r.boolean("install_dismissed", c.InstallDismissed);
  if (r.err) return core::fail(*r.err);
  if (auto* setups = r.member("camera_setups")) {
    if (!setups->is_array())
      return core::failf("json: cannot unmarshal {} into field Config.camera_setups",
                         setups->type_name());
    // Filled aside and moved in at the end, so the optional is set only when every setup could be
    // read.
    std::vector<CameraSetup> list;
    for (const auto& sj : *setups) {
      auto s = cameraSetupFromJson(sj);
      if (!s) return core::fail(s.error());
      list.push_back(std::move(*s));
    }
    c.CameraSetups = std::move(list);
  }
  return c;
}

std::string Env(const char* key, std::string_view fallback) {
  auto v = core::getEnvNonEmpty(key);
  if (!v) return std::string(fallback);
  std::string s = core::trimSpace(*v);
  // Blanks are trimmed before the quotes are looked for, and those inside the quotes stay. The
  // length test keeps a lone quote character from counting as both ends of a pair.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Accepts a pair of single or double quotes, as pasted paths often carry them, and trims again
// inside: ' "C:\Demos " ' becomes C:\Demos. Only one pair is removed, and both ends must be the
// same character.
std::string cleanPath(std::string_view text) {
  std::string s = core::trimSpace(text);
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) {
    s = core::trimSpace(std::string_view(s).substr(1, s.size() - 2));
  }
  return s;
}

// `saveConfig` does not call this. Without it, a token pasted with a trailing newline has 65
// characters and is refused by `validateConfig`.
void Config::normalize() {
  ServerURL = core::trimSpace(ServerURL);
  HookToken = core::trimSpace(HookToken);
  AccountID = core::trimSpace(AccountID);
  STTAPIKey = core::trimSpace(STTAPIKey);
  OBSHost = core::trimSpace(OBSHost);
  OBSPassword = core::trimSpace(OBSPassword);
  OodleDLL = cleanPath(OodleDLL);
  DemosDir = cleanPath(DemosDir);
}

// Windows: where the game writes its replays, below the user's local application data.
std::string defaultDemosDir() {
#ifdef _WIN32
  auto local = core::getEnvNonEmpty("LOCALAPPDATA");
  // An empty result means no default is known; `demosDirOrDefault` passes it on, so its callers
  // have to expect an empty path.
  if (!local) return {};
  return core::joinPath(*local, "FortniteGame\\Saved\\Demos");
#else
  auto home = core::getEnvNonEmpty("HOME");
  if (!home) return {};
  return core::joinPath(*home, "FortniteDemos");
#endif
}

std::string Config::demosDirOrDefault() const {
  return DemosDir.empty() ? defaultDemosDir() : DemosDir;
}

core::Result<std::string> configDir() {
#ifdef _WIN32
  // The roaming application data of the user, as Windows programs keep their settings.
  auto appData = core::getEnvNonEmpty("APPDATA");
  if (!appData) return core::fail("%AppData% is not defined");
  return core::joinPath(*appData, "qorv-companion");
#else
  auto xdg = core::getEnv("XDG_CONFIG_HOME");
  std::string base;
  // A relative value is invalid by the base-directory rules and is treated as unset, as the
  // autostart entry does.
  if (xdg && xdg->starts_with('/')) {
    base = *xdg;
  } else {
    auto home = core::getEnvNonEmpty("HOME");
    if (!home) return core::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = core::joinPath(*home, ".config");
  }
  return core::joinPath(base, "qorv-companion");
#endif
}

core::Result<std::string> configPath() {
  auto dir = configDir();
  if (!dir) return dir;
  return core::joinPath(*dir, "config.json");
}

core::Result<std::string> extensionDir() {
  auto dir = configDir();
  if (!dir) return dir;
  return core::joinPath(*dir, "extension");
}

core::Result<std::string> outboxDir(const Config& c) {
  auto dir = configDir();
  if (!dir) return dir;
  std::string key = core::trimTrailingSlashes(c.ServerURL);
  // A separator keeps the two parts distinct: "ab" with "c" must not give the same key as "a" with
  // "bc".
  key.push_back('\n');
  key += c.HookToken;
  std::string name = core::hexEncode(core::sha256(key).substr(0, 8));
  return core::joinPath(core::joinPath(*dir, "outbox"), name);
}

Loaded loadConfig() {
  auto path = configPath();
  if (!path) return {Config{}, path.error()};
  auto data = core::readFile(*path);
  if (!data) {
    // Only a file that does not exist counts as a first run. The environment seeds the settings
    // here and is not consulted again once config.json exists.
    if (core::errnoOf(data.error()) == ENOENT) {
      Config c;
      c.ServerURL = Env("ZOZIDOVID_URL", kDefaultServerURL);
      c.HookToken = Env("ZOZIDOVID_TOKEN", "");
      c.OodleDLL = Env("ZOZIDOVID_OODLE_DLL", "");
      c.AccountID = Env("ZOZIDOVID_ACCOUNT_ID", "");
      return {std::move(c), std::nullopt};
    }
    // The file exists but could not be read, so the record stays empty, without even the default
    // server, and the error goes with it.
    return {Config{}, data.error()};
  }
  auto parsed = unmarshalConfig(*data);
  if (!parsed) {
    Config c;
    c.ServerURL = std::string(kDefaultServerURL);
    Loaded out{std::move(c), parsed.error().wrap(fmt::format("config {}", *path)), {}};
    // The next save writes the defaults over it: keep the user's token and folders first.
    std::string kept = *path + ".broken";
    // The copy holds the raw bytes, token included, hence the same 0600 mode as config.json.
    // `keptAs` is set only after the write succeeded; otherwise the error text tells both
    // failures.
    if (auto w = core::writeFileAtomic(kept, *data, 0600); w) {
      out.keptAs = std::move(kept);
    } else {
      out.err = parsed.error().wrap(
          fmt::format("config {} (a copy could not be kept: {})", *path, w.error().text()));
    }
    return out;
  }
  // An empty address passes `validateConfig` and can be saved, so it is replaced on loading:
  // clearing the field means going back to the default server.
  if (parsed->ServerURL.empty()) parsed->ServerURL = std::string(kDefaultServerURL);
  return {std::move(*parsed), std::nullopt};
}

namespace {

// A DNS name of letters, digits and inner hyphens per label, an IPv4 address, or a bracketed
// IPv6 literal. Anything else (a blank, an underscore, a percent sign) would only fail later,
// at every request.
bool validHost(std::string_view host) {
  if (host.starts_with('[')) {
    // The shortest literal, [::], has four characters. Inside the brackets only the characters are
    // checked, not how they are grouped.
    if (host.size() < 4 || !host.ends_with(']')) return false;
    for (char ch : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return false;
    return true;
  }
  if (host.size() > 253) return false;
  // One trailing dot marks a fully qualified name. Left in place, it would end the loop on an
  // empty label and refuse the host.
  if (host.ends_with('.')) host.remove_suffix(1);
  while (true) {
    auto dot = host.find('.');
    // For the last label `dot` is npos, and `substr` then takes all that remains. "a..b" fails at
    // its empty middle label.
    std::string_view label = host.substr(0, dot);
    // The empty test must come first, since `front` and `back` need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char ch : label)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-') return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

bool validPort(std::string_view port) {
  // No port in the address, so the scheme's own applies.
  if (port.empty()) return true;
  // Five digits at most keep the value within 99999, so `stoi` below cannot overflow or throw:
  // 65535 passes, 65536 does not.
  if (port.size() > 5) return false;
  for (char ch : port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return std::stoi(std::string(port)) <= 65535;
}

}  // namespace

// An empty server URL and an empty token are both valid, so a user can save other settings before
// connecting the program.
core::Status validateConfig(const Config& c) {
  if (!c.ServerURL.empty()) {
    auto u = core::http::parseUrl(c.ServerURL);
    if (!u || u->scheme.empty() || u->host.empty())
      return core::failf("server URL {} is not a full URL (https://…)", core::quote(c.ServerURL));
    if (!validHost(u->host) || !validPort(u->port))
      return core::failf("server URL {} has no valid host name", core::quote(c.ServerURL));
  }
  if (c.HookToken.empty()) return {};
  bool ok = c.HookToken.size() == 64;
  // Only lower-case hex digits count, and one wrong character keeps `ok` false for the rest. The
  // message leaves the token itself out.
  for (char ch : c.HookToken) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
  if (!ok)
    return core::fail(
        "tracker credential must be the 64-character code from the dashboard's Fortnite settings");
  return {};
}

core::Status saveConfig(const Config& c) {
  // Checked before anything is touched on disk, so a refused record leaves the previous file as it
  // was.
  if (auto v = validateConfig(c); !v) return v;
  auto dir = configDir();
  if (!dir) return core::fail(dir.error());
  if (auto made = core::makeDirs(*dir, 0700); !made) return made;
  // The temporary file lies in the same folder as its target, so the final rename stays within one
  // file system.
  return core::writeFileAtomic(core::joinPath(*dir, "config.json"), marshalConfig(c), 0600,
                               core::joinPath(*dir, "config.json.tmp"));
}

// Missing paths are reported but do not block a save, as a drive may just be unplugged. Empty
// settings are skipped. With the `error_code` overload a path that cannot be examined does not
// throw and is listed as not found.
std::vector<std::string> configWarnings(const Config& c) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!c.OodleDLL.empty() && !std::filesystem::exists(core::pathOf(c.OodleDLL), ec))
    out.push_back(fmt::format("oodle DLL not found at {}", core::quotePath(c.OodleDLL)));
  if (!c.DemosDir.empty() && !std::filesystem::exists(core::pathOf(c.DemosDir), ec))
    out.push_back(fmt::format("demos directory not found at {}", core::quotePath(c.DemosDir)));
  return out;
}

}  // namespace config
