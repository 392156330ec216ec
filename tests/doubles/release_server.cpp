/*
 * Runs a Python release server as a child process for tests and reads back what it logged. The
 * constructor writes the routes as JSON, starts the script with the routes and record paths, and
 * waits for one line on its standard output that holds the base URL. The child's standard input is
 * a pipe kept open for the object's lifetime, and closing it is the signal to stop. Startup
 * failures are stored in error_, and base_url_ is assigned only after a valid first line. The log
 * readers parse their file from the start on each call.
 */
#include "doubles/release_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "assets/sha256.h"

extern char** environ;

namespace brackenmoore::doubles {

namespace {

namespace fs = std::filesystem;

// Bytes from 0x20 up, including those of UTF-8 sequences, pass through unchanged, so the input
// should be valid UTF-8.
std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\r':
        json += "\\r";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          json += escaped;
        } else {
          json += c;
        }
    }
  }
  return json + "\"";
}

const char* DigestName(AssetDigest digest) {
  // There is no default case, so compilers can warn when a new enumerator is not handled.
  switch (digest) {
    case AssetDigest::kWrong:
      return "wrong";
    case AssetDigest::kNone:
      return "none";
    case AssetDigest::kMatch:
      break;
  }
  return "match";
}

const char* ServingName(AssetServing serving) {
  switch (serving) {
    case AssetServing::kNotFound:
      return "404";
    case AssetServing::kTruncated:
      return "truncate";
    case AssetServing::kSlow:
      return "slow";
    case AssetServing::kOk:
      break;
  }
  return "ok";
}

// Zip entries take precedence, and text is then left out. The name is written unconditionally, so
// each later field can start with a comma. A plain asset a.txt with text hi and no optional fields
// set gives {"name": "a.txt", "text": "hi", "digest": "match", "serve": "ok"}.
std::string AssetJson(const ReleaseAsset& asset) {
  std::string json = "{\"name\": " + JsonString(asset.name);
  if (!asset.zip_entries.empty()) {
    json += ", \"zip\": [";
    for (size_t i = 0; i < asset.zip_entries.size(); ++i) {
      if (i > 0) json += ", ";
      json += "[" + JsonString(asset.zip_entries[i].first) + ", " +
              JsonString(asset.zip_entries[i].second) + "]";
    }
    json += "]";
  } else {
    json += ", \"text\": " + JsonString(asset.text);
  }
  if (asset.zip_stored) json += ", \"stored\": true";
  json += ", \"digest\": \"" + std::string(DigestName(asset.digest)) + "\"";
  if (asset.filler > 0) json += ", \"filler\": " + std::to_string(asset.filler);
  if (asset.throttle_seconds > 0)
    json += ", \"throttle\": " + std::to_string(asset.throttle_seconds);
  // Zero is a real position here, meaning before the first byte, so a negative value turns the
  // option off. For filler and throttle above, zero does that.
  if (asset.drop_after >= 0) json += ", \"drop_after\": " + std::to_string(asset.drop_after);
  if (asset.stall_after >= 0) {
    json += ", \"stall_after\": " + std::to_string(asset.stall_after) +
            ", \"stall_count\": " + std::to_string(asset.stall_count);
  }
  if (asset.no_range) json += ", \"no_range\": true";
  json += ", \"serve\": \"" + std::string(ServingName(asset.serving)) + "\"}";
  return json;
}

std::string RoutesJson(const std::vector<ServerRoute>& routes) {
  std::string json = "{";
  for (size_t i = 0; i < routes.size(); ++i) {
    const ServerRoute& route = routes[i];
    if (i > 0) json += ",";
    json += "\n  " + JsonString(route.path) + ": ";
    // A file wins over the route's status and assets, and a status other than 200 wins over the
    // assets. A 200 route without assets yields a release with an empty list. The path is the
    // object's key, so it should occur once.
    if (route.file) {
      json += "{\"file\": " + AssetJson(*route.file) + "}";
    } else if (route.status != 200) {
      json += "{\"status\": " + std::to_string(route.status) + "}";
    } else {
      json += "{\"release\": {\"tag_name\": \"test\", \"assets\": [";
      for (size_t a = 0; a < route.assets.size(); ++a) {
        json += (a > 0 ? ", " : "") + AssetJson(route.assets[a]);
      }
      json += "]}}";
    }
  }
  return json + "\n}\n";
}

// Reads one line from `fd`, waiting at most `timeout`.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps output that trickles in from extending the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll returns to the deadline check, which decides whether to go
    // on.
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading single bytes leaves whatever follows the newline in the pipe. End of file before a
    // newline discards the partial line and returns nullopt.
    const ssize_t got = read(fd, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

ReleaseServer::ReleaseServer(const fs::path& folder, const std::vector<ServerRoute>& routes)
    : record_(folder / "requests.tsv") {
  const fs::path routes_file = folder / "routes.json";
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // the child starts. The folder must already exist.
  std::ofstream(routes_file, std::ios::binary) << RoutesJson(routes);

  int to_server[2];
  int from_server[2];
  // O_CLOEXEC keeps the original ends out of the child, while the dup2 copies on 0 and 1 stay
  // open. If the child inherited the write end of its own input, closing ours would never give it
  // end of file.
  if (pipe2(to_server, O_CLOEXEC) != 0 || pipe2(from_server, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_server[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_server[1], 1);
  const std::string python = BM_PYTHON_PROGRAM;
  const std::string script = BM_RELEASE_SERVER_SCRIPT;
  const std::string routes_arg = routes_file.string();
  const std::string record_arg = record_.string();
  char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                  const_cast<char*>(routes_arg.c_str()), const_cast<char*>(record_arg.c_str()),
                  nullptr};
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends so that ReadLine sees end of file at once if the server
  // exits early.
  close(to_server[0]);
  close(from_server[1]);
  stdin_fd_ = to_server[1];
  stdout_fd_ = from_server[0];
  if (spawned != 0) {
    // After a failed spawn pid_ is unspecified; -1 keeps the destructor from waiting for or
    // killing an unrelated process.
    pid_ = -1;
    error_ = "cannot start " + python + ": " + std::strerror(spawned);
    return;
  }
  const std::optional<std::string> base = ReadLine(stdout_fd_, std::chrono::seconds(30));
  // rfind with position 0 tests only for a prefix. On a mismatch the child may still be running,
  // and the destructor ends it.
  if (!base || base->rfind("http://127.0.0.1:", 0) != 0) {
    error_ = "the release server did not start (" + python + " " + script + ")";
    return;
  }
  base_url_ = *base;
}

ReleaseServer::~ReleaseServer() {
  // The server ends when its standard input closes; a stuck one is killed.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // waitpid returns 0 only while the child is running; its pid or an error ends the loop. After
    // SIGKILL the blocking wait reaps the child so that no zombie remains.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Closed last so that the server can still write while it shuts down without hitting a broken
  // pipe.
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::vector<ServedRequest> ReleaseServer::Requests() const {
  std::vector<ServedRequest> requests;
  // A record file that does not exist yet gives an empty list.
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    ServedRequest request;
    std::istringstream fields(line);
    std::getline(fields, request.method, '\t');
    std::getline(fields, request.path, '\t');
    std::getline(fields, request.user_agent, '\t');
    std::getline(fields, request.range, '\t');
    // The last column has no tab after it, so it takes the rest of the line. Columns that are
    // absent stay empty.
    std::getline(fields, request.if_range);
    requests.push_back(request);
  }
  return requests;
}

std::vector<SentAnswer> ReleaseServer::Answers() const {
  std::vector<SentAnswer> answers;
  std::ifstream in(record_.string() + ".sent");
  for (std::string line; std::getline(in, line);) {
    SentAnswer answer;
    std::istringstream fields(line);
    std::string status, bytes;
    std::getline(fields, answer.path, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, bytes);
    // A missing or non-numeric column becomes 0.
    answer.status = std::atoi(status.c_str());
    answer.bytes = std::atoll(bytes.c_str());
    answers.push_back(answer);
  }
  return answers;
}

// Byte i depends only on its offset: the values run from a space (0x20) at 0 to x (0x78) at 88,
// then start over at 89. Data joined at a wrong offset therefore differs unless the shift is a
// multiple of 89. count must not be negative, as the cast would turn it into a huge size.
std::string FillerBytes(long long count) {
  std::string bytes(static_cast<size_t>(count), ' ');
  for (long long i = 0; i < count; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>(0x20 + i % 89);
  return bytes;
}

// The tag is the first 16 of the 64 hex digits, and the double quotes are part of the ETag syntax.
std::string EtagOf(const std::string& body) {
  assets::Sha256 hash;
  hash.Update(body.data(), body.size());
  return "\"" + hash.FinalizeHex().substr(0, 16) + "\"";
}

}  // namespace brackenmoore::doubles
