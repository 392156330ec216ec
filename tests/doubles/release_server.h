#pragma once

// A local stand-in for GitHub's release API and downloads (release_server.py
// beside this file, run by Python on loopback), for tests that run the
// generated download scripts with real PowerShell. POSIX only.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackenmoore::doubles {

enum class AssetDigest { kMatch, kWrong, kNone };

// How the server answers a download: in full, 404, half the body and then a
// closed connection, or the whole body in small pieces over about two seconds.
enum class AssetServing { kOk, kNotFound, kTruncated, kSlow };

struct ReleaseAsset {
  std::string name;
  // The asset is a ZIP archive of these (path, text) entries, or else `text`.
  std::vector<std::pair<std::string, std::string>> zip_entries;
  std::string text;
  bool zip_stored = false;  // entries stored uncompressed, so their size shows
  AssetDigest digest = AssetDigest::kMatch;
  AssetServing serving = AssetServing::kOk;
};

// One path the server answers: release metadata listing `assets` (served
// under /downloads/), an API error (`status` 404, or 403 with GitHub's
// rate-limit message), or `file` served at the path itself.
struct ServerRoute {
  std::string path;
  int status = 200;
  std::vector<ReleaseAsset> assets;
  std::optional<ReleaseAsset> file;
};

struct ServedRequest {
  std::string method;
  std::string path;
  std::string user_agent;
};

class ReleaseServer {
 public:
  // Starts the server with its files in `folder`. Paths not in `routes`
  // answer 404. On failure base_url() is empty and error() says why.
  ReleaseServer(const std::filesystem::path& folder, const std::vector<ServerRoute>& routes);
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  ~ReleaseServer();

  // "http://127.0.0.1:<port>"
  const std::string& base_url() const { return base_url_; }
  const std::string& error() const { return error_; }

  // Every request so far, in the order they arrived.
  std::vector<ServedRequest> Requests() const;

 private:
  std::filesystem::path record_;
  std::string base_url_;
  std::string error_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace brackenmoore::doubles
