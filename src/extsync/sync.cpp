// One sync of the extension folder against the server's published version.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/files.h"
#include "core/json.h"
#include "extsync/extsync.h"
#include "serverapi/serverapi.h"

namespace extsync {

namespace fs = std::filesystem;

namespace {

// A key that is absent or null in the answer leaves its field empty, and Sync reports that as a
// failure of its own.
struct Latest {
  std::string version;
  std::string url;
};

core::Result<Latest> decodeLatest(std::string_view body) {
  auto j = core::parseJson(body);
  if (!j) return core::fail(j.error());
  if (!j->is_object()) return core::failf("chrome.json: want an object, got {}", j->type_name());
  Latest l;
  // Both keys run through the same checks, each with a pointer to the field it fills. {"version":
  // null} leaves the field empty, while {"version": 2} fails with "chrome.json: version is a
  // number, not a text".
  for (auto [key, into] : {std::pair{"version", &l.version}, std::pair{"url", &l.url}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string())
      return core::failf("chrome.json: {} is a {}, not a text", key, it->type_name());
    *into = it->get<std::string>();
  }
  return l;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string portOf(const core::http::UrlParts& p) {
  if (!p.port.empty()) return p.port;
  if (p.scheme == "https") return "443";
  if (p.scheme == "http") return "80";
  return {};
}

// The archive is code the browser runs: it comes over https, or from the server the user
// configured (which may be a plain-http server of their own, such as one on loopback).
core::Status checkArchiveURL(const std::string& url, const std::string& base) {
  auto u = core::http::parseUrl(url);
  if (u && !u->host.empty()) {
    if (u->scheme == "https") return {};
    auto b = core::http::parseUrl(base);
    if (b && u->scheme == b->scheme && lower(u->host) == lower(b->host) && portOf(*u) == portOf(*b))
      return {};
  }
  return core::failf("download: refusing {}: the archive must come over https or from {}",
                     core::quote(url), core::quote(base));
}

}  // namespace

std::string InstalledVersion(const std::string& dir) {
  auto body = core::readFile(dir + "/manifest.json", kMaxZipBytes);
  if (!body) return {};
  auto j = core::parseJson(*body);
  if (!j || !j->is_object()) return {};
  return core::jsonText(*j, "version");
}

Outcome Sync(const core::Context& ctx, core::http::Client* client, std::string_view serverURL,
             const std::string& dir) {
  core::http::Client own;
  if (client == nullptr) client = &own;
  // Comes before the first InstalledVersion(dir): after a swap that was cut short, the old folder
  // may exist only as dir + ".old".
  recoverSwap(dir);
  // Reads the version anew at the moment of failure, so the outcome tells what the folder holds
  // then, also after a failed swap.
  auto kept = [&](core::Error err) {
    return Outcome{InstalledVersion(dir), false, std::move(err)};
  };

  const std::string base = serverapi::BaseURL(serverURL);
  auto resp = serverapi::Get(*client, ctx, base + "/ext/chrome.json", serverapi::kExtensionTimeout,
                             kMaxLatestBytes);
  if (!resp) return kept(resp.error());
  if (resp->status == 404) return Outcome{InstalledVersion(dir), false, std::nullopt};
  if (resp->status != 200) return kept(core::Error("chrome.json: " + resp->statusLine));
  auto latest = decodeLatest(resp->body);
  if (!latest) return kept(latest.error());
  // An empty version would equal that of a folder without a manifest and pass below as already up
  // to date.
  if (latest->version.empty() || latest->url.empty())
    return kept(core::Error("chrome.json: empty version or url"));

  std::string have = InstalledVersion(dir);
  if (have == latest->version) return Outcome{have, false, std::nullopt};

  // Checked before the download, so a refused address is never asked for anything.
  if (auto s = checkArchiveURL(latest->url, base); !s) return kept(s.error());
  auto zip = serverapi::Get(*client, ctx, latest->url, serverapi::kExtensionTimeout, kMaxZipBytes);
  if (!zip) return kept(zip.error());
  if (zip->status != 200) return kept(core::Error("download: " + zip->statusLine));
  if (zip->truncated)
    return kept(
        core::Error(fmt::format("download: archive is larger than {} bytes", kMaxZipBytes)));

  const std::string tmp = dir + ".tmp";
  // Every failure from the unpacking on goes through here. Its own errors are ignored, because
  // extract deletes tmp before the next unpacking.
  auto drop = [&] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  };
  if (auto s = extract(zip->body, tmp); !s) {
    drop();
    return kept(s.error());
  }
  // Looks at the unpacked copy while dir is still untouched. If a differing version were swapped
  // in, the folder would never equal the announced one and each sync would download it again.
  if (std::string got = InstalledVersion(tmp); got != latest->version) {
    drop();
    return kept(core::Error(fmt::format("archive says version {}, server says {}", core::quote(got),
                                        core::quote(latest->version))));
  }
  if (auto s = core::makeDirs(fs::path(dir).parent_path().string(), 0755); !s) {
    drop();
    return kept(s.error());
  }
  // If putting the old folder back failed as well, dir is missing and the outcome carries an empty
  // version; recoverSwap tries again at the next sync.
  if (auto s = swapIn(tmp, dir); !s) {
    drop();
    return kept(s.error());
  }
  return Outcome{latest->version, true, std::nullopt};
}

}  // namespace extsync
