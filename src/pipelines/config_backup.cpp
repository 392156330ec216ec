/*
 * Has the config module keep the old file and list what a rewrite would lose, then joins that list
 * into one log line.
 */
#include "pipelines/config_backup.h"

#include <vector>

#include "config/user_config.h"
#include "platform/text.h"

namespace brackenmoore {

bool KeepConfigCopyIfEdited(const std::filesystem::path& config_path, const LogCallback& log,
                            std::string& error) {
  std::vector<std::string> losses;
  if (!config::KeepConfigBeforeRewrite(config_path, losses, &error)) return false;
  // With no log callback only the message is skipped, since the copy step has already run.
  if (losses.empty() || !log) return true;
  std::string listed;
  for (const std::string& loss : losses) listed += (listed.empty() ? "" : "; ") + loss;
  std::filesystem::path backup = config_path;
  backup += L".bak";
  log(PathToUtf8(config_path) + " held what Setup does not keep: " + listed +
      ". The old file is kept as " + PathToUtf8(backup) + ".");
  return true;
}

}  // namespace brackenmoore
