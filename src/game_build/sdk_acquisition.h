#pragma once

// The Corvane recompilation SDK: recognising an SDK folder, finding one, and
// downloading the release into a folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "toolchain/callbacks.h"
#include "toolchain/download_progress.h"

namespace brackenmoore {

inline constexpr char kCorvaneSdkVersion[] = "0.12.0";

// <folder>\bin\corvane.exe and <folder>\lib\cmake\corvane\corvaneConfig.cmake
// are regular files.
bool IsCorvaneSdkRoot(const std::filesystem::path& folder);

// `folder` itself, else its first immediate subfolder that is an SDK root.
std::optional<std::filesystem::path> FindCorvaneSdkRoot(const std::filesystem::path& folder);

// Why FindCorvaneSdkRoot finds no SDK in `folder`, for the log: "it does
// not exist", "it is not a folder", or which of the two files is missing.
std::string WhyNoCorvaneSdk(const std::filesystem::path& folder);

// The log line for a folder the user named that holds no SDK: "[SDK] The SDK
// folder <folder> holds no Corvane SDK: <why>. " and then `instead`, what
// Setup does in its place.
std::string NoSdkInFolderLine(const std::filesystem::path& folder, const std::string& instead);

// The SDK in Setup's own cache folder (FindCorvaneSdkRoot), unless Setup's
// own download into it did not finish (IsUnfinishedUnpack): an SDK that the
// user, or an older Setup, put there is used as it is.
std::optional<std::filesystem::path> FindCachedCorvaneSdkRoot(const std::filesystem::path& cache);

// The SDK in a folder the user chose (FindCorvaneSdkRoot), wherever it lies;
// only a folder inside `cache` while Setup's download there is unfinished
// holds none. Nothing for an empty `folder`.
std::optional<std::filesystem::path> FindChosenCorvaneSdkRoot(const std::filesystem::path& folder,
                                                              const std::filesystem::path& cache);

// Downloads the release ZIP from GitHub with a generated PowerShell script,
// checks its published SHA-256, unpacks it into `dest`, marks the unpacking
// finished and returns the SDK root found there; nothing, with `error` set,
// on failure.
std::optional<std::filesystem::path> DownloadCorvaneSdk(const std::filesystem::path& dest,
                                                        const LogCallback& log,
                                                        const StatusCallback& status,
                                                        std::string& error);

// The SDK download step of the pipelines: it starts at 0.10 of the whole job
// and the next step at 0.16.
inline const DownloadStage kCorvaneSdkStage{0.10, 0.16, "Downloading Corvane SDK v0.12.0...",
                                            "[SDK] "};

// The same, the download's progress going to `progress` (may be unset)
// within kCorvaneSdkStage.
std::optional<std::filesystem::path> DownloadCorvaneSdk(const std::filesystem::path& dest,
                                                        const LogCallback& log,
                                                        const StatusCallback& status,
                                                        const StageProgressCallback& progress,
                                                        std::string& error);

// DownloadCorvaneSdk into Setup's own cache folder, after removing what
// Setup's own unfinished earlier download left there; marks the download
// started before it runs. (Anything else there, and a folder of the user's
// own, is never emptied: a download unpacks over what it holds.)
std::optional<std::filesystem::path> DownloadCorvaneSdkIntoCache(const std::filesystem::path& cache,
                                                                 const LogCallback& log,
                                                                 const StatusCallback& status,
                                                                 std::string& error);
std::optional<std::filesystem::path> DownloadCorvaneSdkIntoCache(
    const std::filesystem::path& cache, const LogCallback& log, const StatusCallback& status,
    const StageProgressCallback& progress, std::string& error);

}  // namespace brackenmoore
