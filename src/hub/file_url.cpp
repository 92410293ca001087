/*
 * Fills the URL template by plain substring replacement, escaping the revision beforehand so that
 * a name such as "refs/pr/1" stays a single path segment.
 */
#include "hub/file_url.h"

namespace vesk::hub {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement containing `from` is not
  // expanded again.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string file_url(std::string_view endpoint, const HubRepo& repo, std::string_view filename) {
  std::string revision = repo.revision;
  replace_all(revision, "/", "%2F");
  std::string url(URL_TEMPLATE);
  replace_all(url, "{endpoint}", endpoint);
  replace_all(url, "{repo_id}", repo.repo_id);
  replace_all(url, "{revision}", revision);
  replace_all(url, "{filename}", filename);
  return url;
}

}  // namespace vesk::hub
