// HubRepo: a model repository on the Hub at one revision.
#pragma once

#include <string>

namespace vesk::hub {

struct HubRepo {
  std::string repo_id;  // "owner/name"
  std::string revision = "main";
};

}  // namespace vesk::hub
