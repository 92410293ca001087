// HubRepo: a repository on the Hub at one revision.
#pragma once

#include <string>

namespace vesk::hub {

enum class RepoKind { Model, Dataset, Space };

struct HubRepo {
  std::string repo_id;  // "owner/name"
  std::string revision = "main";
  RepoKind kind = RepoKind::Model;
};

}  // namespace vesk::hub
