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
  // How a download of kOk serving goes (release_server.py says more): `filler`
  // bytes FillerBytes() after the text; the body spread over
  // `throttle_seconds`; the first answer ends after `drop_after` bytes; the
  // first `stall_count` answers send `stall_after` bytes and then nothing;
  // Range requests answered with the whole body.
  long long filler = 0;
  double throttle_seconds = 0;
  long long drop_after = -1;
  long long stall_after = -1;
  int stall_count = 1;
  bool no_range = false;
};

// The `count` filler bytes the server appends to an asset's text.
std::string FillerBytes(long long count);

// The strong ETag the server sends for a download whose body is `body`.
std::string EtagOf(const std::string& body);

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
  std::string range;     // the Range header, if any
  std::string if_range;  // the If-Range header, if any
};

// An answer that has ended, with the body bytes it sent.
struct SentAnswer {
  std::string path;
  int status = 0;
  long long bytes = 0;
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

  // Every answer that has ended so far, in the order they ended.
  std::vector<SentAnswer> Answers() const;

 private:
  std::filesystem::path record_;
  std::string base_url_;
  std::string error_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

}  // namespace brackenmoore::doubles
