/*
 * Reads the HF_ environment variables once per call and turns them into plain values, with
 * built-in defaults where a variable gives nothing usable. Nothing is cached, so a later call sees
 * a changed environment.
 */
#include "hub/hub_settings.h"

#include <cstdlib>
#include <string_view>

#include "base/ascii_case.h"
#include "base/utf8_check.h"
#include "hub/unicode_text.h"

namespace vesk::hub {

const char* const DEFAULT_ENDPOINT = "https://huggingface.co";
const char* const DEFAULT_CACHE_DIR = ".vesk_cache";

namespace {

bool is_true_word(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The whole trimmed text must match: " TRUE " counts as true, while "", "0" and "yes please" do
  // not.
  for (std::string_view word : {"1", "true", "yes", "on"}) {
    if (base::equal_ignoring_ascii_case(text, word)) return true;
  }
  return false;
}

}  // namespace

HubSettings HubSettings::from_environment() {
  HubSettings settings;
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint != nullptr && *endpoint != '\0') {
    settings.endpoint = endpoint;
  }
  if (const char* offline = std::getenv("HF_HUB_OFFLINE"); offline != nullptr) settings.offline = is_true_word(offline);
  // Text that is not valid UTF-8 is skipped before trimming and leaves the token unset.
  if (const char* token = std::getenv("HF_TOKEN"); token != nullptr && base::is_valid_utf8(token)) {
    std::string_view trimmed = trim_white_space(token);
    if (!trimmed.empty()) settings.token = std::string(trimmed);
  }
  return settings;
}

std::string default_cache_dir() {
  if (const char* hub_cache = std::getenv("HF_HUB_CACHE"); hub_cache != nullptr && *hub_cache != '\0') {
    return hub_cache;
  }
  if (const char* home = std::getenv("HF_HOME"); home != nullptr && *home != '\0') {
    std::string folder = home;
    // back() is allowed because home is not empty here; "/data" and "/data/" both give
    // "/data/hub".
    if (folder.back() != '/') folder.push_back('/');
    return folder + "hub";
  }
  return DEFAULT_CACHE_DIR;
}

}  // namespace vesk::hub
